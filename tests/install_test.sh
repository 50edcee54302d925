#!/bin/sh
# Installing into a fresh prefix gives a working program, its decoding
# helper and its manual page, and the program still finds its helper once
# the whole prefix is moved elsewhere.
#
#   install_test.sh BUILD_DIR EXAMPLES_DIR
set -eu
prefix=$(mktemp -d)
examples=$2
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A program installed under a prefix other than the one it was built for
# finds its helper through /proc/self/exe.
if [ ! -e /proc/self/exe ]; then
	echo "this machine lacks /proc"
	[ "${CRESTPACK_FULL_MACHINE:-}" = 1 ] && exit 1
	exit 77
fi

cmake --install "$1" --prefix "$prefix/first" >/dev/null
# The program finds its helper where it lies, wherever the prefix was moved.
mv "$prefix/first" "$prefix/moved"
prefix=$prefix/moved
[ -x "$prefix/bin/crestpack" ] || fail "no bin/crestpack"
[ -x "$prefix/libexec/crestpack/crestpack-decode" ] || fail "no libexec/crestpack/crestpack-decode"
work=$(mktemp -d)
trap 'rm -rf "${prefix%/moved}" "$work"' EXIT
cp "$examples/news.png" "$work/"
(cd "$work" && "$prefix/bin/crestpack" news.png 2>"$work/err") || fail "installed program failed: $(cat "$work/err")"
[ "$(cat "$work/err")" = "Processed 1 files" ] || fail "installed program said: $(cat "$work/err")"
[ "$(wc -c <"$work/logo.dat")" -eq 4703 ] || fail "installed program wrote no record"
[ -f "$prefix/share/man/man1/crestpack.1" ] || fail "no share/man/man1/crestpack.1"
"$prefix/bin/crestpack" -? | head -n 1 | grep -q '^Crestpack 1.3' || fail "installed program does not run"
MANPATH="$prefix/share/man" MANWIDTH=80 man --warnings crestpack 2>&1 >/dev/null | grep . && fail "man warnings"
MANPATH="$prefix/share/man" MANWIDTH=80 man crestpack 2>/dev/null | grep -q 'build and extract logo archives' ||
	fail "man crestpack does not find the page"
echo "installed into $prefix"
