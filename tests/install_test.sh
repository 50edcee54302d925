#!/bin/sh
# Installing into a fresh prefix gives a working program and its manual page.
#
#   install_test.sh BUILD_DIR
set -eu
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$1" --prefix "$prefix" >/dev/null
[ -x "$prefix/bin/crestpack" ] || fail "no bin/crestpack"
[ -f "$prefix/share/man/man1/crestpack.1" ] || fail "no share/man/man1/crestpack.1"
"$prefix/bin/crestpack" -? | head -n 1 | grep -q '^Crestpack 1.3' || fail "installed program does not run"
MANPATH="$prefix/share/man" MANWIDTH=80 man --warnings crestpack 2>&1 >/dev/null | grep . && fail "man warnings"
MANPATH="$prefix/share/man" MANWIDTH=80 man crestpack 2>/dev/null | grep -q 'build and extract logo archives' ||
	fail "man crestpack does not find the page"
echo "installed into $prefix"
