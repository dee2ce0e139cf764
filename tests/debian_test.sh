#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The Debian package on fresh Debian 12 and 13 (minbase with systemd-sysv and
# procps, copies of the trees that debian_trees.sh made) in chroots:
# installed with apt-get, the tool run there, and systemd-sysctl must list the
# recorded setting as the one in effect at boot; then the Debian 12 system is
# upgraded to 13, and the setting must still be. lintian checks the package
# first.
#
# usage: debian_test.sh TREES_DIR PACKAGE_DIR
set -eu
trees=$1 pkg=$2
. "$(dirname "$0")/debian.sh"
# In the build tree, so that a run killed before its trap is cleaned by the next.
tmp=$PWD/debian-test
rm -rf --one-file-system "$tmp"
mkdir "$tmp"
trap 'rm -rf --one-file-system "$tmp"' EXIT
trap 'exit 1' HUP INT TERM

fail() {
	echo "FAIL: $*" >&2
	exit 1
}

# No error but the project's placeholder address, which lintian calls bogus.
TMPDIR=$tmp lintian --fail-on error --suppress-tags bogus-mail-host,bogus-mail-host-in-debian-changelog \
    "$pkg"/morlvane_*.deb >"$tmp/log" 2>&1 || fail "lintian: $(cat "$tmp/log")"

# The last vm.swappiness line that systemd-sysctl would apply in root is $2.
listed() {
	conf=$(deb_run "$1" /usr/lib/systemd/systemd-sysctl --cat-config) ||
	    fail "$1: systemd-sysctl --cat-config failed"
	got=$(echo "$conf" | grep '^vm\.swappiness' | tail -n 1)
	[ "$got" = "vm.swappiness=$2" ] || fail "$1: systemd-sysctl applies '$got', not $2"
}

for release in 12 13; do
	cp -a "$trees/$release" "$tmp/$release"
	cp "$pkg"/morlvane_*.deb "$tmp/$release/tmp/morlvane.deb"
	deb_apt "$tmp/$release" install /tmp/morlvane.deb >"$tmp/log" 2>&1 ||
	    fail "Debian $release: apt-get install: $(cat "$tmp/log")"
	deb_run "$tmp/$release" morlvane vm.swappiness=10
	listed "$tmp/$release" 10
	echo "PASS: Debian $release"
done
# The readers' rows, read by Debian 13's own procps and systemd-sysctl (257).
/usr/bin/python3 "$(dirname "$0")/readers_property.py" --root "$tmp/13" ||
    fail "Debian 13's readers set more than the rows say"

deb_suite "$tmp/12" trixie
deb_apt "$tmp/12" update >"$tmp/log" 2>&1 &&
    deb_apt "$tmp/12" full-upgrade >"$tmp/log" 2>&1 || fail "upgrade: $(cat "$tmp/log")"
grep -E '^morlvane:|sysctl\.conf' "$tmp/log" || true
listed "$tmp/12" 10
deb_run "$tmp/12" morlvane vm.swappiness=20
listed "$tmp/12" 20
echo "PASS: Debian 12 upgraded to 13"

# A backup that the upgrade left is not brought back once the file is
# removed: the package's trigger makes the file anew.
ls -a "$tmp/12/etc" | grep '^sysctl\.conf\.' || true
rm "$tmp/12/etc/sysctl.conf"
deb_run "$tmp/12" sh -c 'dpkg-trigger --no-await /etc/sysctl.d && dpkg --triggers-only morlvane' \
    >"$tmp/log" 2>&1 || fail "trigger: $(cat "$tmp/log")"
case $(cat "$tmp/12/etc/sysctl.conf") in
"# Kernel variable settings"*) echo "PASS: Debian 13, the file removed and the trigger run" ;;
*) fail "the trigger brought back: $(cat "$tmp/12/etc/sysctl.conf")" ;;
esac
