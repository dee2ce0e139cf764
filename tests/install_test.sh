#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Installs the built tree the three ways a system gets it and checks the
# files that land each time: into a staging DESTDIR, into a prefix, and as a
# Debian package into a scratch root (never the machine's own /). A cross
# build (files) is staged and its file list checked; its binary cannot run.
#
# usage: install_test.sh tree|files BUILD_DIR MAN_DIR ZSH_DIR
#        install_test.sh deb PACKAGE_DIR MAN_DIR ZSH_DIR
# (MAN_DIR and ZSH_DIR below the prefix: as the build placed them, or for
# files, where the target system looks)
set -u
mode=$1 build=$2 man_dir=$3 zsh_dir=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

fail() {
	echo "FAIL: $*" >&2
	failed=1
}

# The files and links a system gets, below a prefix, one per line, sorted;
# the package adds its documentation, the link through which systemd-sysctl
# reads /etc/sysctl.conf, that file where it was missing, and its record of
# the backups of that file, and has the zsh completion where Debian's zsh
# reads a package's.
expected() {
	if [ "$mode" = deb ]; then
		printf '%s\n' "$1/$man_dir/morlvane.8.gz" "$1/share/doc/morlvane/copyright" \
		    "$1/share/doc/morlvane/changelog.gz" /etc/sysctl.conf \
		    "$1/lib/sysctl.d/99-sysctl.conf -> /etc/sysctl.conf" /var/lib/morlvane/backups \
		    "$1/share/zsh/vendor-completions/_morlvane"
	else
		printf '%s\n' "$1/$man_dir/morlvane.8" "$1/$zsh_dir/_morlvane"
	fi
	printf '%s\n' "$1/sbin/morlvane" "$1/share/bash-completion/completions/morlvane"
}

# Checks that root holds exactly the files expected below prefix.
check_files() {
	what=$1 root=$2 prefix=$3
	got=$(cd "$root" && find . -type l -printf '%p -> %l\n' -o ! -type d -printf '%p\n' |
	    sed 's|^\.||' | grep -v '^/var/lib/dpkg/' | sort)
	want=$(expected "$prefix" | sort)
	[ "$got" = "$want" ] || fail "$what: installed
$got
expected
$want"
}

# Checks the files below prefix, and that the installed program is the tool
# (its usage text, which reads no file).
check_tree() {
	what=$1 root=$2 prefix=$3
	check_files "$what" "$root" "$prefix"
	usage=$("$root$prefix/sbin/morlvane" -h)
	status=$?
	[ $status -eq 1 ] && [ "${usage#Usage: morlvane -h}" != "$usage" ] ||
	    fail "$what: the installed morlvane -h gave status $status and '$usage'"
	[ -x "$root$prefix/sbin/morlvane" ] || fail "$what: morlvane is not executable"
}

# dpkg on the scratch root. It has no shell, so the maintainer scripts run
# outside it, with DPKG_ROOT naming it, in a private mount namespace whose
# /etc is an empty tmpfs: a script that ignored DPKG_ROOT would write there,
# not into the machine's /etc, and is caught by the check that it stays empty.
dpkg_root() {
	unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /etc &&
	    dpkg --root="$0" --force-script-chrootless --force-depends "$@" &&
	    { [ -z "$(ls -A /etc)" ] || { echo "written to /etc: $(ls -A /etc)" >&2; exit 1; }; }' \
	    "$root" "$@" >"$tmp/out" 2>"$tmp/err"
}

case $mode in
tree)
	DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr/local >/dev/null ||
	    fail "cmake --install with DESTDIR"
	check_tree DESTDIR "$tmp/stage" /usr/local
	if ! command -v zsh >/dev/null; then
		echo "zsh is not installed: where it reads completions is not checked"
	elif ! zsh -c 'print -l $fpath' | grep -qx "/usr/local/$zsh_dir"; then
		fail "zsh does not read /usr/local/$zsh_dir"
	fi
	cmake --install "$build" --prefix "$tmp/prefix" >/dev/null ||
	    fail "cmake --install --prefix"
	check_tree prefix "$tmp/prefix" ""
	;;
files)
	DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr/local >/dev/null ||
	    fail "cmake --install with DESTDIR"
	check_files DESTDIR "$tmp/stage" /usr/local
	;;
deb)
	command -v dpkg >/dev/null || { echo "dpkg is not installed: skipped"; exit 77; }
	deb=$(ls "$build"/morlvane_*.deb)
	# Each row: the file that /etc holds before (none, the administrator's,
	# one that procps's upgrade to Debian 13 sets aside while half upgraded,
	# or a backup of any age), and what /etc holds after purge. The package
	# makes /etc/sysctl.conf only where it is missing, from the file set
	# aside if there is one, and keeps it on removal and purge; on a first
	# install an old backup stays aside.
	for row in "-:sysctl.conf" "sysctl.conf:sysctl.conf" \
	    "sysctl.conf.dpkg-backup:sysctl.conf sysctl.conf.dpkg-backup" \
	    "sysctl.conf.dpkg-bak:sysctl.conf sysctl.conf.dpkg-bak"; do
		seed=${row%%:*} after=${row#*:}
		root=$tmp/root
		rm -rf "$root"
		mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
		: > "$root/var/lib/dpkg/status"
		[ "$seed" = - ] || echo "vm.swappiness=10" > "$root/etc/$seed"
		dpkg_root -i "$deb" || fail "dpkg -i: $(cat "$tmp/err")"
		[ "$seed" != - ] || check_tree "dpkg -i" "$root" /usr
		conf=$(cat "$root/etc/sysctl.conf")
		case $seed in
		- | *.dpkg-bak) want="# Kernel variable settings*" ;;
		*) want=vm.swappiness=10 ;;
		esac
		case $conf in $want) ;; *) fail "dpkg -i with /etc/$seed made /etc/sysctl.conf '$conf'" ;; esac
		dpkg_root -r morlvane || fail "dpkg -r: $(cat "$tmp/err")"
		grep -q "no longer reads it at boot" "$tmp/out" ||
		    fail "dpkg -r did not say that the file is no longer read: $(cat "$tmp/out")"
		dpkg_root -P morlvane || fail "dpkg -P: $(cat "$tmp/err")"
		left=$(cd "$root/etc" && echo *)
		[ "$left" = "$after" ] && [ "$(cat "$root/etc/sysctl.conf")" = "$conf" ] ||
		    fail "with /etc/$seed, dpkg -r and -P left '$left' with '$(cat "$root/etc/sysctl.conf")'"
		[ ! -e "$root/var/lib/morlvane" ] || fail "with /etc/$seed, dpkg -P left /var/lib/morlvane"
	done
	;;
*)
	echo "usage: install_test.sh tree|deb|files BUILD_DIR|PACKAGE_DIR MAN_DIR ZSH_DIR" >&2
	exit 2
	;;
esac
[ $failed -eq 0 ] && echo "PASS: $mode"
exit $failed
