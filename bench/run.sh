#!/bin/sh
# Times crestpack against the codec floor on the same logos, pair by pair,
# and measures peak memory at two archive sizes.
#
#   bench/run.sh [N] [RUNS] [BIG]   defaults: 3000 logos, 11 runs, 30000 for memory
#
# Prints the median CPU time (user + system, the decoding worker's
# included) and wall time of each side, their ratios, and the peak resident
# memory of crestpack at N and BIG.
set -eu
cd "$(dirname "$0")/.."
N=${1:-3000}
RUNS=${2:-11}
BIG=${3:-30000}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCRESTPACK_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target crestpack codec_floor make_logos measure >/dev/null
bin=$(pwd)/build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logos" "$work/out" "$work/floor"
"$bin/make_logos" "$work/logos" "$N" png

# measure NAME COMMAND...: appends "cpu wall maxrss_kib" to $work/NAME
measure() {
	name=$1
	shift
	"$bin/measure" "$@" >>"$work/$name"
}

median() { # FILE COLUMN
	sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

cd "$work/logos"
for i in $(seq "$RUNS"); do
	measure build_floor "$bin/codec_floor" build "$work/floor.dat" logo*.png
	measure build_crestpack "$bin/bin/crestpack" "-o$work/logo.dat" logo*.png
	# Relative: crestpack reads an argument that starts with '/' as an option.
	measure extract_floor "$bin/codec_floor" extract ../floor ../logo.dat
	measure extract_crestpack "$bin/bin/crestpack" -x -d../out ../logo.dat
done

echo "$N logos, median of $RUNS runs, seconds; x = against the floor"
printf '%-8s %-13s %9s %9s %7s %7s\n' mode program cpu wall "cpu x" "wall x"
for mode in build extract; do
	cf=$(median "$work/${mode}_floor" 1)
	wf=$(median "$work/${mode}_floor" 2)
	printf '%-8s %-13s %9.4f %9.4f\n' "$mode" floor "$cf" "$wf"
	for prog in crestpack; do
		c=$(median "$work/${mode}_$prog" 1)
		w=$(median "$work/${mode}_$prog" 2)
		printf '%-8s %-13s %9.4f %9.4f %7.3f %7.3f\n' "$mode" "$prog" "$c" "$w" \
			"$(echo "$c / $cf" | bc -l)" "$(echo "$w / $wf" | bc -l)"
	done
done

# The cost of starting the decoding helper (fork, exec, loading FreeImage,
# confinement): a run on one file that is no image, which starts a helper,
# against one that starts none (an empty archive extracted), and what is
# left per file once the floor and the helper start are taken off.
printf 'not an image\n' >"$work/text"
: >"$work/empty.dat"
rm -f "$work/one_file" "$work/no_helper"
for i in $(seq $((RUNS * 5))); do
	measure one_file "$bin/bin/crestpack" "-o$work/one.dat" ../text
	measure no_helper "$bin/bin/crestpack" -x -d../out ../empty.dat
done
start=$(echo "$(median "$work/one_file" 1) - $(median "$work/no_helper" 1)" | bc -l)
per_file=$(echo "($(median "$work/build_crestpack" 1) - $(median "$work/build_floor" 1) - $start) / $N" | bc -l)
printf 'helper start: %.1f ms of CPU; protocol and program per file, past the floor: %.1f us of CPU\n' \
	"$(echo "$start * 1000" | bc -l)" "$(echo "$per_file * 1000000" | bc -l)"

# Peak memory must not grow with the number of records.
"$bin/make_logos" "$work/logos" "$BIG" png
rm -f "$work/build_small" "$work/build_big" "$work/extract_small" "$work/extract_big"
measure build_small "$bin/bin/crestpack" "-o$work/small.dat" $(ls | head -n "$N")
measure build_big "$bin/bin/crestpack" "-o$work/big.dat" logo*.png
measure extract_small "$bin/bin/crestpack" -x -d../out ../small.dat
measure extract_big "$bin/bin/crestpack" -x -d../out ../big.dat
echo "peak resident memory (KiB): build $N: $(cut -d' ' -f3 "$work/build_small")," \
	"build $BIG: $(tail -n 1 "$work/build_big" | cut -d' ' -f3)," \
	"extract $N: $(cut -d' ' -f3 "$work/extract_small"), extract $BIG: $(cut -d' ' -f3 "$work/extract_big")"
