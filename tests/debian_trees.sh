#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Fresh Debian 12 and 13 (minbase with systemd-sysv and procps), debootstrapped
# at once into WORK_DIR/12 and WORK_DIR/13 for the chroot check and the boot
# test, which work on copies of them.
#
# usage: debian_trees.sh WORK_DIR   (MORLVANE_DEBCACHE, MORLVANE_MIRROR: see debian.sh)
set -eu
. "$(dirname "$0")/debian.sh"
rm -rf --one-file-system "$1"
mkdir -p "$1"
deb_strap "$1/12" bookworm systemd-sysv,procps & pid12=$!
status13=0
deb_strap "$1/13" trixie systemd-sysv,procps || status13=$?
wait $pid12 || { echo "FAIL: debootstrap bookworm" >&2; exit 1; }
[ $status13 -eq 0 ] || { echo "FAIL: debootstrap trixie" >&2; exit 1; }
du -sm "$1/12" "$1/13"
