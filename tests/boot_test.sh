#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Boots what administrators run and reads vm.swappiness at boot, after the
# package was installed and the tool recorded vm.swappiness=10 in the
# chroot: for 12, fresh Debian 12 and that system upgraded to 13 in the
# chroot; for 13, fresh Debian 13 and that system after a
# "vm.swappiness = 60" line was added below the recorded one and the tool
# recorded 10 again. The system is a copy of the tree that debian_trees.sh
# made, with a kernel added. Each boot is under qemu (TCG: KVM here cannot
# boot Debian's kernels) from an ext4 image of the tree, with the tree's own
# kernel and initrd, no network, and a time limit that fails the case.
#
# usage: boot_test.sh 12|13 TREES_DIR PACKAGE_DIR   (MORLVANE_DEBCACHE: see debian.sh)
set -eu
rel=$1 trees=$2 deb=$(ls "$3"/morlvane_*.deb)
. "$(dirname "$0")/debian.sh"
want=10 limit=600
pkgs="linux-image-amd64 initramfs-tools udev kmod"
# In the build tree, so that a run killed before its trap is cleaned by the next.
work=$PWD/boot-test-$rel
rm -rf --one-file-system "$work"
mkdir -p "$work"
trap 'rm -rf --one-file-system "$work"' EXIT
failed=0 times=

# Runs CMD, adding LABEL and its time to the case's; on failure shows its
# output and ends the test.
step() {
	label=$1 start=$(date +%s)
	shift
	if ! "$@" >"$work/log" 2>&1; then
		cat "$work/log" >&2
		echo "FAIL: $label: $*" >&2
		exit 1
	fi
	times="$times$label $(($(date +%s) - start)) s, "
}

# Makes the image of ROOT for case NAME, its kernel and initrd beside it: a
# oneshot unit after multi-user.target writes the value to the console (a
# serial getty's vhangup would cut it off) and powers off.
image() {
	sd=$2/etc/systemd/system
	mkdir -p "$sd/multi-user.target.wants"
	printf '%s\n' '[Unit]' 'After=multi-user.target' '[Service]' 'Type=oneshot' \
	    "ExecStart=/bin/sh -c 'echo \"boot: vm.swappiness=\$(cat /proc/sys/vm/swappiness)\" >/dev/console'" \
	    'ExecStartPost=/bin/systemctl --no-block poweroff' >"$sd/boot-report.service"
	ln -sf ../boot-report.service "$sd/multi-user.target.wants/"
	ln -sf /dev/null "$sd/serial-getty@ttyS0.service"
	rm -f "$2"/var/cache/apt/archives/*.deb
	cp -L "$2/vmlinuz" "$work/$1.vmlinuz" && cp -L "$2/initrd.img" "$work/$1.initrd" &&
	    mkfs.ext4 -q -F -d "$2" "$work/$1.img" "$(($(du -sm "$2" | cut -f1) * 5 / 4 + 200))M"
}

# Boots the image of case NAME, its console to NAME.console and, after the
# case's TIMES so far, the boot's time to NAME.times.
boot() {
	start=$(date +%s) status=0
	timeout "$limit" qemu-system-x86_64 -accel tcg -m 1024 -nic none -no-reboot \
	    -display none -monitor none -serial stdio -kernel "$work/$1.vmlinuz" \
	    -initrd "$work/$1.initrd" -drive "file=$work/$1.img,format=raw,if=virtio" \
	    -append "root=/dev/vda rw console=ttyS0 panic=-1" </dev/null >"$work/$1.console" 2>&1 ||
	    status=$?
	rm -f "$work/$1.img"
	echo "${2}boot $(($(date +%s) - start)) s" >"$work/$1.times"
	return $status
}

# Compares the value at boot of case NAME, called LABEL, whose boot ended
# with STATUS, with the recorded one.
check() {
	tr -d '\r' <"$work/$1.console" >"$work/$1.log"
	got=$(sed -n 's/^boot: vm\.swappiness=//p' "$work/$1.log")
	kernel=$(sed -n 's/.*Linux version \([^ ]*\).*/\1/p' "$work/$1.log" | head -n 1)
	echo "$2: $(cat "$work/$1.times") (Linux ${kernel:-?}):" \
	    "vm.swappiness ${got:-not shown} at boot, $want recorded"
	if [ "$got" != "$want" ]; then
		[ "$3" -ne 124 ] || echo "FAIL: $2: no power-off within $limit s" >&2
		tail -n 25 "$work/$1.console" >&2
		failed=1
	fi
}

upgrade() {
	deb_suite "$1" trixie && deb_apt "$1" update && deb_apt "$1" full-upgrade
}

root=$work/root
step copy cp -a "$trees/$rel" "$root"
cp "$deb" "$root/tmp/morlvane.deb"
step kernel deb_apt "$root" install $pkgs
step install deb_apt "$root" install /tmp/morlvane.deb
step tool deb_run "$root" morlvane vm.swappiness=$want
# The first system boots while the second is made from the same tree.
step image image first "$root"
boot first "$times" & first=$!
times=
if [ "$rel" = 12 ]; then
	step upgrade upgrade "$root"
	second="Debian 12 upgraded to 13"
else
	echo 'vm.swappiness = 60' >>"$root/etc/sysctl.conf"
	step tool deb_run "$root" morlvane vm.swappiness=$want
	second="Debian 13 with a later 'vm.swappiness = 60'"
fi
step image image second "$root"
status=0 status1=0
boot second "$times" || status=$?
wait $first || status1=$?
check first "Debian $rel" $status1
check second "$second" $status
exit $failed
