#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The full test, as root from a clone on Debian 12: installs the packages that
# the machine lacks, then builds the released tree and runs every check in it,
# then builds the tree with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the tests of the C++ code in it; each phase's time is printed.
# CI runs this (.ci/run).
set -eu
cd "$(dirname "$0")/.."
packages="cmake make g++ clang libclang-rt-14-dev libgtest-dev libbenchmark-dev strace
    iproute2 procps mandoc zsh tmux mount e2fsprogs xfsprogs ansible-core python3-venv
    dpkg-dev debootstrap lintian qemu-system-x86 systemd"
missing=
for package in $packages; do
	dpkg-query -W -f '${Status}\n' "$package" 2>/dev/null | grep -q ' installed$' ||
	    missing="$missing $package"
done
if [ -n "$missing" ]; then
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
fi

phase() {
	name=$1 start=$(date +%s) rc=0
	shift
	"$@" || rc=$?
	echo "== $name: $(($(date +%s) - start)) s"
	return $rc
}

phase "released tree configured" cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
phase "released tree built" cmake --build build -j2
# The sanitized tree builds at a lower priority beside the released tree's
# tests, many of which wait on the network, the disk or a boot.
phase "sanitized tree configured" cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DMORLVANE_SANITIZE=ON -DMORLVANE_BENCH=OFF
nice -n 10 cmake --build build-sanitize -j2 >build-sanitize/build.log 2>&1 &
sanitized=$!
status=0
phase "released tree tested" ctest --test-dir build -j2 --output-on-failure --no-tests=error ||
    status=$?
phase "sanitized tree build waited for" wait $sanitized || { cat build-sanitize/build.log; exit 1; }
[ $status -eq 0 ] || exit $status
phase "sanitized tree tested" ctest --test-dir build-sanitize -j2 --output-on-failure --no-tests=error
