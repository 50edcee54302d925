#!/bin/sh
# Sets up a Debian machine for crestpack, builds it, and either runs it on
# the example logos or runs the whole test suite.
#
#   ./dev.sh demo    install what is missing, build, build and extract examples/
#   ./dev.sh test    install what is missing, build, run every test: the suite
#                    (with valgrind), the suite under sanitizers, the fuzzers
set -eu
cd "$(dirname "$0")"

PACKAGES="cmake make g++ libfreeimage-dev libseccomp-dev libgtest-dev"
# The test command also checks the manual page, runs valgrind, and fuzzes
# with clang's libFuzzer.
TEST_PACKAGES="groff-base man-db bsdextrautils valgrind clang libclang-rt-14-dev"

install_missing() {
	missing=""
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			missing="$missing $p"
	done
	[ -z "$missing" ] && return 0
	echo "Installing:$missing"
	sudo=""
	[ "$(id -u)" -eq 0 ] || sudo="sudo"
	$sudo apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# build DIR [cmake options...]
build() {
	dir=$1
	shift
	cmake -S . -B "$dir" "$@" >/dev/null
	cmake --build "$dir" -j "$(nproc)"
}

case "${1:-}" in
demo)
	install_missing $PACKAGES
	build build
	rm -rf build/demo
	mkdir -p build/demo/pictures
	build/crestpack -v -dbuild/demo examples/*
	build/crestpack -v -x -dbuild/demo/pictures build/demo/logo.dat
	ls -l build/demo/logo.dat build/demo/pictures
	;;
test)
	install_missing $PACKAGES $TEST_PACKAGES
	build build
	(cd build && ctest --output-on-failure -j "$(nproc)")
	# The same suite once more with AddressSanitizer and UBSan.
	build build-sanitize -DCRESTPACK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	(cd build-sanitize && ctest --output-on-failure -j "$(nproc)")
	# Each fuzz target for a minute, findings judged by their stacks.
	tests/fuzz/run.sh 60
	;;
*)
	echo "usage: ./dev.sh demo|test" >&2
	exit 2
	;;
esac
