#!/bin/sh
# Sets up a Debian machine for crestpack, builds it, and either runs it on
# the example logos or runs the whole test suite.
#
#   ./dev.sh demo    install what is missing, build the program alone, build
#                    and extract examples/
#   ./dev.sh test    install what is missing, build, run every test: the suite
#                    (with valgrind), its timing tests again on a machine whose
#                    every core is busy, the suite under sanitizers, the
#                    fuzzers, and the Debian package built, linted, installed,
#                    used and removed
#
# In CI (CI=true) every test must run: one that would skip for want of
# something the machine lacks (a terminal, root, ImageMagick, valgrind)
# fails instead.
#   ./dev.sh package install what is missing, build the Debian package into
#                    build-deb/ and check it with lintian
#
# The test command runs its stages in turn and ends each with one line
# that names it and its verdict. A stage that fails ends the run: it is
# named, with the stages that did not run. Either way the tests that
# skipped are listed with their reasons, then one line a stage, then
# "all stages passed" or "FAILED: STAGE". DEV_STAGES names the stages to
# run, in their order (all by default: $TEST_STAGES below), and
# DEV_BUILD_DIR the suite's build folder (build).
set -eu
cd "$(dirname "$0")"
self=./$(basename "$0")

PACKAGES="cmake make g++ pkg-config libfreeimage-dev libseccomp-dev librsvg2-dev zlib1g-dev libgtest-dev"
# The test command also checks the manual pages, runs valgrind, fuzzes
# with clang's libFuzzer, compares drawings with librsvg's own rendering
# (rsvg-convert) and makes pictures with ImageMagick.
TEST_PACKAGES="groff-base man-db bsdextrautils valgrind clang libclang-rt-14-dev imagemagick fonts-dejavu-core librsvg2-bin stress-ng"
# The stages of the test command.
TEST_STAGES="install build suite loaded-pass sanitizer-build sanitizer-suite fuzz package"

# Building the Debian package.
DEB_PACKAGES="build-essential debhelper dpkg-dev lintian bash-completion groff-base man-db bsdextrautils"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

install_missing() {
	missing=""
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			missing="$missing $p"
	done
	[ -z "$missing" ] && return 0
	echo "Installing:$missing"
	$sudo apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# stage TEXT: a heading line, so that each stage's output can be told apart.
stage() {
	printf '\n==== %s ====\n' "$*"
}

# The heading of each stage of the test command.
stage_title() {
	case "$1" in
	install) echo "Installing what is missing" ;;
	build) echo "Building (${DEV_BUILD_DIR:-build}/)" ;;
	suite) echo "The test suite (${DEV_BUILD_DIR:-build}/)" ;;
	loaded-pass) echo "The timing tests again, every core busy (${DEV_BUILD_DIR:-build}/)" ;;
	sanitizer-build) echo "Building with AddressSanitizer and UBSan (build-sanitize/)" ;;
	sanitizer-suite) echo "The test suite under the sanitizers (build-sanitize/)" ;;
	fuzz) echo "Fuzzing, a minute a target" ;;
	package) echo "The Debian package: built, linted, installed, used, removed" ;;
	*) echo "$1" ;;
	esac
}

# ctest_run DIR LABEL [ctest options...]: runs ctest in DIR and adds every
# test that skipped, with its reason, to $skips under LABEL. ctest shows a
# skip without its reason, which is in its log: the line after gtest's
# "Skipped", or the first line a skipping script printed.
ctest_run() {
	dir=$1
	label=$2
	shift 2
	{
		status=0
		(cd "$dir" && ctest --output-on-failure "$@") || status=$?
		echo $status >"$dir/ctest.status"
	} | tee "$dir/ctest.out"
	status=$(cat "$dir/ctest.status")
	# "100% tests passed, 0 tests failed out of 251": passed/all, for
	# the test command's summary.
	sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' \
		"$dir/ctest.out" | { read -r failed all && echo "$((all - failed))/$all tests" || echo "no test ran"; } \
		>"$stage_detail"
	# No test run is no pass.
	grep -q '/' "$stage_detail" || status=1
	awk -v label="$label" '
		FNR == NR {
			if (sub(/^[ \t]+[0-9]+ - /, "") && sub(/ \((Skipped|Not Run|Disabled)\)$/, ""))
				skipped[$0] = 1
			next
		}
		/^[0-9]+\/[0-9]+ Testing: / {
			name = $0
			sub(/^[0-9]+\/[0-9]+ Testing: /, "", name)
			want = name in skipped
			reason = ""
			first = ""
			next
		}
		!want { next }
		/^Output:$/ { getline; getline; first = $0; next }
		/: Skipped$/ { getline; reason = $0; next }
		/^<end of output>$/ {
			printf "%s: %s: %s\n", label, name, reason != "" ? reason : first
			want = 0
		}
	' "$dir/ctest.out" "$dir/Testing/Temporary/LastTest.log" >>"$skips"
	return $status
}

# build DIR [cmake options...]
build() {
	dir=$1
	shift
	cmake -S . -B "$dir" "$@" >/dev/null
	cmake --build "$dir" -j "$(nproc)"
}

# Runs the tests labelled "timing" (their bounds are on time: the
# helpers' tests) of the build in DIR while another program keeps every
# core busy, as on a shared builder.
loaded_timing_tests() {
	stress-ng --cpu "$(($(nproc) * 2))" --timeout 900 --quiet &
	stress=$!
	trap 'kill $stress 2>/dev/null' EXIT
	status=0
	ctest_run "$1" "timing tests, loaded" -j "$(nproc)" -L timing || status=$?
	kill $stress
	wait $stress 2>/dev/null || true
	trap - EXIT
	return $status
}

# Builds the .deb from a copy of the work tree (dpkg-buildpackage writes its
# results next to the source folder) and lints it: no error, no warning.
# package [BUILD_OPTIONS]: "nocheck" skips the package's run of the suite.
package() {
	options="${DEB_BUILD_OPTIONS:-} ${1:-}"
	rm -rf build-deb
	mkdir -p build-deb/crestpack build-deb/tmp
	tar -c --exclude='./build*' --exclude=./.git . | tar -x -C build-deb/crestpack
	(cd build-deb/crestpack && env -u CRESTPACK_FULL_MACHINE DEB_BUILD_OPTIONS="$options" dpkg-buildpackage -us -uc -b \
		>../build.log 2>&1) || {
		tail -n 60 build-deb/build.log
		exit 1
	}
	# lintian warns when run as root, as this script is in CI; its
	# --allow-root is the documented way to say that is meant.
	allow_root=""
	[ "$(id -u)" -ne 0 ] || allow_root="--allow-root"
	# What lintian leaves in its temporary folder stays in build-deb/.
	TMPDIR=$(pwd)/build-deb/tmp lintian --fail-on error,warning,info,pedantic --display-info --pedantic $allow_root \
		build-deb/crestpack_*.changes
	echo "Built $(ls build-deb/crestpack_*.deb)"
}

# Installs the package, uses it on the example logos, then removes it and
# checks that every file it installed is gone.
package_round_trip() {
	deb=$(ls build-deb/crestpack_*_*.deb | grep -v dbgsym)
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "./$deb" >/dev/null
	files=$(dpkg -L crestpack | while read -r f; do [ -d "$f" ] || echo "$f"; done)
	# Arguments that begin with "/" are options: the paths stay relative.
	demo=$(mktemp -d)
	cp -r examples "$demo/"
	mkdir "$demo/pictures"
	cp -r examples-unfitted "$demo/"
	(cd "$demo" && /usr/bin/crestpack-fit -o fitted examples-unfitted/* &&
		/usr/bin/crestpack -v examples/* fitted/* && /usr/bin/crestpack -v -x -dpictures logo.dat)
	[ "$(ls "$demo/pictures" | wc -l)" -eq "$(($(ls examples | wc -l) + $(ls examples-unfitted | wc -l)))" ] ||
		{ echo "the installed crestpack did not fit, build and extract every logo" >&2; exit 1; }
	for command in crestpack crestpack-fit; do
		[ -f /usr/share/bash-completion/completions/$command ] ||
			{ echo "the package carries no bash completion for $command" >&2; exit 1; }
	done
	MANWIDTH=80 man crestpack 2>/dev/null | grep -q 'build and extract logo archives' ||
		{ echo "man crestpack does not show the installed page" >&2; exit 1; }
	MANWIDTH=80 man crestpack-fit 2>/dev/null | grep -q 'fit pictures of any size' ||
		{ echo "man crestpack-fit does not show the installed page" >&2; exit 1; }
	# The user's guide, compressed, and the picture it links to.
	doc=/usr/share/doc/crestpack
	zgrep -q '^## Preparing logos' "$doc/README.md.gz" ||
		{ echo "the package carries no user's guide" >&2; exit 1; }
	link=$(zcat "$doc/README.md.gz" | sed -n 's/^!\[[^]]*\](\(.*\))$/\1/p')
	[ -n "$link" ] && [ -f "$doc/$link" ] ||
		{ echo "the guide's picture '$link' is not in $doc" >&2; exit 1; }
	# Its links to its other pages.
	for page in $(zcat "$doc/README.md.gz" | grep -o '](doc/[^)]*)\|]([a-z-]*\.md)' | sed 's/^](\(.*\))$/\1/'); do
		[ -f "$doc/$page" ] ||
			{ echo "the guide links to '$page', which is not in $doc" >&2; exit 1; }
	done
	rm -rf "$demo"
	DEBIAN_FRONTEND=noninteractive $sudo apt-get purge -y -qq crestpack >/dev/null
	for f in $files; do
		if [ -e "$f" ]; then
			echo "left behind after removal: $f" >&2
			exit 1
		fi
	done
	echo "package installed, used and removed: $(echo "$files" | wc -w) files gone"
}

case "${1:-}" in
demo)
	stage "Installing what is missing"
	install_missing $PACKAGES
	stage "Building crestpack (build/)"
	cmake -S . -B build >/dev/null
	cmake --build build -j "$(nproc)" --target crestpack crestpack-fit
	rm -rf build/demo
	mkdir -p build/demo/pictures
	stage "Fitting the pictures of other sizes in examples-unfitted/ (an SVG among them)"
	build/bin/crestpack-fit -o build/demo/fitted examples-unfitted/*
	stage "Building an archive of examples/ and the fitted pictures"
	build/bin/crestpack -v -dbuild/demo examples/* build/demo/fitted/*
	stage "Extracting it again"
	build/bin/crestpack -v -x -dbuild/demo/pictures build/demo/logo.dat
	ls -l build/demo/logo.dat build/demo/pictures
	cat <<-EOT

	The archive is build/demo/logo.dat, its pictures are in build/demo/pictures/,
	the pictures fitted from examples-unfitted/ in build/demo/fitted/.
	The programs are build/bin/crestpack and build/bin/crestpack-fit; to call
	them by name, as the guide does:
	  export PATH="$(pwd)/build/bin:\$PATH"          # or install it: README.md, Installing
	Next, on logos of your own (exactly 60 x 38; ./* or logos/*, never a bare *):
	  crestpack -v logos/*                           # builds logo.dat here
	  crestpack -x -dpictures logo.dat               # into pictures/, which must exist
	Logos of other sizes, or SVG: fit them first (README.md, Preparing logos):
	  crestpack-fit -o fitted logos/*                # fitted/NAME.png, 60 x 38
	To look at an archive: a contact sheet (README.md, Looking at an archive).
	  man -l src/crestpack.1                         # every option and message
	EOT
	;;
test)
	state=${DEV_BUILD_DIR:-build}/dev-test
	rm -rf "$state"
	mkdir -p "$state"
	: >"$state/skipped"
	: >"$state/summary"
	[ "${CI:-}" = true ] && export CRESTPACK_FULL_MACHINE=1
	stages=${DEV_STAGES:-$TEST_STAGES}
	failed=""
	not_run=""
	for name in $stages; do
		if [ -n "$failed" ]; then
			not_run="$not_run $name"
			continue
		fi
		stage "$(stage_title "$name")"
		: >"$state/detail"
		# A process of its own, so that set -e holds in the stage.
		status=0
		DEV_STATE=$state sh "$self" __stage "$name" || status=$?
		detail=$(cat "$state/detail")
		if [ "$status" -eq 0 ]; then
			verdict="passed"
		else
			verdict="FAILED"
			failed=$name
		fi
		echo "$name: $verdict${detail:+, $detail}" >>"$state/summary"
		printf '==== %s: %s\n' "$name" "$verdict"
	done
	[ -z "$failed" ] || printf '==== %s failed; not run:%s\n' "$failed" "${not_run:- none}"
	stage "Tests that skipped"
	if [ -s "$state/skipped" ]; then
		cat "$state/skipped"
	else
		echo "none"
	fi
	stage "Summary"
	cat "$state/summary"
	for name in $not_run; do
		echo "$name: not run"
	done
	if [ -n "$failed" ]; then
		echo "FAILED: $failed"
		exit 1
	fi
	echo "all stages passed"
	;;
__stage)
	# One stage of the test command, run by it.
	stage_detail=$DEV_STATE/detail
	skips=$DEV_STATE/skipped
	dir=${DEV_BUILD_DIR:-build}
	case "$2" in
	install) install_missing $PACKAGES $TEST_PACKAGES ;;
	build) build "$dir" ;;
	suite) ctest_run "$dir" "suite" -j "$(nproc)" ;;
	loaded-pass) loaded_timing_tests "$dir" ;;
	# The same suite once more with AddressSanitizer and UBSan.
	sanitizer-build) build build-sanitize -DCRESTPACK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug ;;
	sanitizer-suite) ctest_run build-sanitize "sanitizer suite" -j "$(nproc)" ;;
	# Each fuzz target for a minute, findings judged by their stacks.
	fuzz) tests/fuzz/run.sh 60 ;;
	# The Debian package: built (without running the suite a third time:
	# it has just passed on this very tree), linted, installed, used and
	# removed.
	package)
		install_missing $DEB_PACKAGES
		package nocheck
		package_round_trip
		;;
	*)
		echo "no stage $2" >&2
		exit 2
		;;
	esac
	;;
package)
	install_missing $PACKAGES $DEB_PACKAGES
	package
	;;
*)
	echo "usage: ./dev.sh demo|test|package" >&2
	exit 2
	;;
esac
