#!/bin/sh
# The trust boundary as the tree and the binary show it: nothing under
# src/program/ includes a header of src/helper/, nothing under src/helper/
# one of src/program/, and src/shared/ and src/logo/ include neither;
# src/program/helpers/, which any pass may use, includes no pass's, nor
# src/program/pass/ (what every pass over helpers shares) a command's;
# no part below src/program/ includes the front end above it; the
# program includes no seccomp header, FreeImage's only where extract mode
# loads the library by name, librsvg's and cairo's nowhere; and neither
# program's binary (crestpack, crestpack-fit) needs libseccomp, FreeImage
# or the SVG renderer, or refers to a symbol of theirs.
#
#   boundary_test.sh SRC_DIR PROGRAM FIT_PROGRAM
set -eu
src=$1
program=$2
fit_program=$3
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# crossing DIR PATTERN: the includes under DIR that match PATTERN.
crossing() {
	grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($2)" "$src/$1" || true
}
found=$(crossing program 'helper/')
[ -z "$found" ] || fail "the program includes the helper's headers: $found"
found=$(crossing helper 'program/')
[ -z "$found" ] || fail "the helper includes the program's headers: $found"
found=$(crossing program/helpers 'program/(pass|build_pass|extract|fit)/')
[ -z "$found" ] || fail "the helpers' code includes a pass's headers: $found"
found=$(crossing program/pass 'program/(build_pass|extract|fit)/')
[ -z "$found" ] || fail "the passes' shared code includes a command's headers: $found"
for part in pass build_pass extract fit helpers run; do
	found=$(crossing program/$part 'program/[a-z_]+\.h')
	[ -z "$found" ] || fail "program/$part/ includes the front end's headers: $found"
done
for part in shared logo; do
	found=$(crossing $part 'program/|helper/')
	[ -z "$found" ] || fail "$part/ includes a side's headers: $found"
done
found=$(crossing program 'seccomp')
[ -z "$found" ] || fail "the program includes libseccomp: $found"
found=$(crossing program 'FreeImage' | grep -v "^$src/program/extract/" || true)
[ -z "$found" ] || fail "the program includes FreeImage outside extract/: $found"
found=$(crossing program 'librsvg|cairo|glib')
[ -z "$found" ] || fail "the program includes the SVG renderer: $found"

if command -v readelf >/dev/null && command -v nm >/dev/null; then
	for binary in "$program" "$fit_program"; do
		needed=$(readelf -d "$binary" | grep NEEDED || true)
		case $needed in
		*seccomp*) fail "$binary links libseccomp: $needed" ;;
		*freeimage*) fail "$binary links FreeImage: $needed" ;;
		*rsvg* | *cairo* | *glib* | *gobject*) fail "$binary links the SVG renderer: $needed" ;;
		esac
		symbols=$(nm -D --undefined-only "$binary" | grep -E 'FreeImage|seccomp|rsvg|cairo' || true)
		[ -z "$symbols" ] || fail "$binary refers to: $symbols"
		[ -n "$needed" ] || fail "readelf read no dynamic section of $binary"
	done
else
	echo "readelf or nm is missing: the binary is not checked"
	[ "${CRESTPACK_FULL_MACHINE:-}" = 1 ] && exit 1
	exit 77
fi
[ "$status" -eq 0 ] && echo "the sides hold"
exit "$status"
