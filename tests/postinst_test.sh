#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The Debian package's maintainer scripts on a staged root (DPKG_ROOT), run
# in the orders that dpkg and procps's upgrade to Debian 13 run them: which
# file set aside is put back, which stays aside, and what purge removes.
#
# usage: postinst_test.sh SOURCE_DIR
set -u
scripts=$(cd "$1" && pwd)/packaging/deb
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export DPKG_ROOT="$tmp/root"
etc=$DPKG_ROOT/etc
created='# Kernel variable settings, read at boot: see sysctl.conf(5), morlvane(8).'
failed=0

# The steps of a row, run in the staged /etc.
postinst() { sh "$scripts/postinst" "$@" >>"$tmp/out"; }
postrm() { sh "$scripts/postrm" "$@" >>"$tmp/out"; }
# The tool's update: a new file renamed over the old one.
tool() { printf '%s\n' "$1" >sysctl.conf.new && mv sysctl.conf.new sysctl.conf; }
# procps's upgrade to 13: its preinst sets a changed file aside, its
# postinst renames it.
set_aside() { mv sysctl.conf sysctl.conf.dpkg-backup; }
procps_done() { mv sysctl.conf.dpkg-backup sysctl.conf.dpkg-bak; }

# Runs steps on an empty root; then /etc must hold the files want (ls -A),
# sysctl.conf the text conf, and the scripts' output a line matching said.
row() {
	what=$1 steps=$2 want=$3 conf=$4 said=$5
	rm -rf "$DPKG_ROOT" && mkdir -p "$etc" && : >"$tmp/out"
	# Outside any "||", so that -e holds in the steps.
	(set -e; cd "$etc"; eval "$steps")
	[ $? -eq 0 ] || { echo "FAIL: $what: a step failed" >&2; failed=1; return; }
	got=$(ls -A "$etc" | tr '\n' ' ')
	[ "$got" = "$want " ] && [ "$(cat "$etc/sysctl.conf")" = "$conf" ] &&
	    grep -q "$said" "$tmp/out" || {
		echo "FAIL: $what: /etc holds '$got', sysctl.conf '$(cat "$etc/sysctl.conf")', the scripts said:" >&2
		cat "$tmp/out" >&2
		failed=1
	}
}

row "an old backup and the file removed later: not put back" \
    'tool v=1; mv sysctl.conf sysctl.conf.dpkg-bak; tool v=2; postinst triggered
     rm sysctl.conf; postinst triggered' \
    "sysctl.conf sysctl.conf.dpkg-bak" "$created" "created"
row "the file replaced after the script ran, then set aside: put back" \
    'tool v=1; postinst configure ""; tool v=2; set_aside; procps_done
     postinst triggered' \
    "sysctl.conf" "v=2" "restored from /etc/sysctl.conf.dpkg-bak"
row "the same with the package upgraded in that run" \
    'tool v=1; postinst configure ""; tool v=2; set_aside; procps_done
     postinst configure 1.0' \
    "sysctl.conf" "v=2" "restored from /etc/sysctl.conf.dpkg-bak"
row "a copy made in the middle of the upgrade, then the file removed: not put back" \
    'tool v=1; postinst configure ""; set_aside; postinst triggered; procps_done
     rm sysctl.conf; postinst triggered' \
    "sysctl.conf sysctl.conf.dpkg-bak" "$created" "restored from /etc/sysctl.conf.dpkg-backup"
row "an unchanged file set aside: copied" \
    'tool v=1; postinst configure ""; mv sysctl.conf sysctl.conf.dpkg-remove
     postinst triggered' \
    "sysctl.conf sysctl.conf.dpkg-remove" "v=1" "restored from /etc/sysctl.conf.dpkg-remove"
row "a first install with an old backup: kept aside, and said so" \
    'tool v=1; mv sysctl.conf sysctl.conf.dpkg-bak; postinst configure ""' \
    "sysctl.conf sysctl.conf.dpkg-bak" "$created" \
    "kept aside as /etc/sysctl.conf.dpkg-bak; to use it instead: mv /etc/sysctl.conf.dpkg-bak /etc/sysctl.conf$"
row "purge removes the record and keeps the lock" \
    'tool v=1; : >.sysctl.conf.lock; postinst configure ""
     [ -f ../var/lib/morlvane/backups ]; postrm remove; postrm purge
     [ ! -e ../var/lib/morlvane ]' \
    ".sysctl.conf.lock sysctl.conf" "v=1" "no longer reads it at boot"
[ $failed -eq 0 ] && echo "PASS: maintainer scripts"
exit $failed
