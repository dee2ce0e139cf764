#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The one binary that the tests run and the package ships: hardened (bound
# at start, checked libc calls) and without the shared C++ runtime. Then the
# tool alone configured and built by a compiler that cannot link the static
# runtime, as where it is not installed: it links the shared one and runs.
#
# usage: runtime_test.sh SOURCE_DIR BUILD_DIR CXX
set -u
src=$1 build=$2 cxx=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0

fail() {
	echo "FAIL: $*" >&2
	failed=1
}

bin=$build/morlvane
readelf -d "$bin" | grep -q BIND_NOW || fail "$bin is not bound at start (-z now)"
readelf -W --dyn-syms "$bin" | grep -q '_chk@' || fail "$bin calls no checked libc function"
if ldd "$bin" | grep libstdc++; then fail "$bin needs the shared C++ runtime"; fi

printf '#!/bin/sh\nfor arg; do\n\t[ "$arg" != -static-libstdc++ ] || %s\ndone\nexec %s "$@"\n' \
    '{ echo "ld: cannot find -lstdc++" >&2; exit 1; }' "$cxx" >"$tmp/c++"
chmod 755 "$tmp/c++"
cmake -S "$src" -B "$tmp/build" -DCMAKE_CXX_COMPILER="$tmp/c++" -DBUILD_TESTING=OFF \
    -DMORLVANE_BENCH=OFF >"$tmp/log" 2>&1 || fail "configure: $(cat "$tmp/log")"
grep -q 'static C++ runtime cannot be linked' "$tmp/log" || fail "configure said nothing of the runtime"
cmake --build "$tmp/build" --target morlvane >"$tmp/log" 2>&1 || fail "build: $(cat "$tmp/log")"
bin=$tmp/build/morlvane
"$bin" -h | grep -q '^Usage: morlvane -h' || fail "$bin -h printed no usage"
ldd "$bin" | grep -q libstdc++ || fail "$bin has no shared C++ runtime"
[ $failed -eq 0 ] && echo "PASS: runtime"
exit $failed
