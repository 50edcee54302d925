#!/bin/sh
# Times crestpack against the codec floor on the same logos, pair by pair,
# on one core and on all the cores it may use, and measures peak memory at
# two archive sizes.
#
#   bench/run.sh [N] [RUNS] [BIG]   defaults: 3000 logos, 11 runs, 30000 for memory
#
# Prints the floor's speed on each core, the median CPU time (user +
# system, the decoding helpers' included) and wall time of each side, their
# ratios, the cost of a helper start (the template's, exec'd, and a
# helper's, forked from it) and of a restart after a crash, a run of one
# logo against the floor's, and the peak resident memory summed
# over crestpack and all its helpers at N and BIG, with how many helpers
# and threads ran.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
N=${1:-3000}
RUNS=${2:-11}
BIG=${3:-30000}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCRESTPACK_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target crestpack crestpack-decode codec_floor make_logos measure helper_starts >/dev/null
bin=$(pwd)/build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logos" "$work/out" "$work/floor"
"$bin/make_logos" "$work/logos" "$N" png

# The cores this script may use, one per line ("0-2,5" is 0 1 2 5).
cores() {
	taskset -pc $$ | sed 's/.*: //' | tr , '\n' |
		awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}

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
# Cores of one machine need not be equally fast (a virtual machine's may
# share theirs with other guests). The floor's build time on each core
# picks the fastest, which the floor and the one-core runs then share, so
# that no ratio gains from a slow core; and it bounds the wall time any
# program can reach here: the floor's files split among all the cores in
# proportion to their speed, with nothing else to do.
for c in $(cores); do
	for i in 1 2 3 4 5; do
		measure "core_$c" taskset -c "$c" "$bin/codec_floor" build "$work/floor.dat" logo*.png
	done
done
fastest=$(for c in $(cores); do echo "$c $(median "$work/core_$c" 2)"; done | sort -n -k2 | head -n 1 | cut -d' ' -f1)
one="taskset -c $fastest"
for i in $(seq "$RUNS"); do
	measure build_floor $one "$bin/codec_floor" build "$work/floor.dat" logo*.png
	measure build_one_core $one "$bin/bin/crestpack" "-o$work/logo.dat" logo*.png
	measure build_all_cores "$bin/bin/crestpack" "-o$work/logo.dat" logo*.png
	# Relative: crestpack reads an argument that starts with '/' as an option.
	measure extract_floor $one "$bin/codec_floor" extract ../floor ../logo.dat
	measure extract_one_core $one "$bin/bin/crestpack" -x -d../out ../logo.dat
	measure extract_all_cores "$bin/bin/crestpack" -x -d../out ../logo.dat
done

echo "$N logos, median of $RUNS runs, seconds; x = against the floor (one core)"
printf 'build floor on each core, wall:'
for c in $(cores); do printf ' %s: %.4f' "$c" "$(median "$work/core_$c" 2)"; done
split=$(for c in $(cores); do median "$work/core_$c" 2; done | awk '{ r += 1 / $1 } END { print 1 / r }')
printf '; one core: %s; the floor split over all of them: %.4f (%.3fx)\n' "$fastest" "$split" \
	"$(echo "$split / $(median "$work/build_floor" 2)" | bc -l)"
printf '%-8s %-20s %9s %9s %7s %7s\n' mode program cpu wall "cpu x" "wall x"
for mode in build extract; do
	cf=$(median "$work/${mode}_floor" 1)
	wf=$(median "$work/${mode}_floor" 2)
	printf '%-8s %-20s %9.4f %9.4f\n' "$mode" floor "$cf" "$wf"
	for cores in one_core all_cores; do
		c=$(median "$work/${mode}_$cores" 1)
		w=$(median "$work/${mode}_$cores" 2)
		printf '%-8s %-20s %9.4f %9.4f %7.3f %7.3f\n' "$mode" "crestpack $cores" "$c" "$w" \
			"$(echo "$c / $cf" | bc -l)" "$(echo "$w / $wf" | bc -l)"
	done
done

# The cost of starting the template (fork, exec, loading FreeImage,
# confinement) with its first helper: a run on one file that is no image,
# which starts both, against one that starts none (an empty archive
# extracted); and what is left per file once the floor and that start are
# taken off.
printf 'not an image\n' >"$work/text"
: >"$work/empty.dat"
rm -f "$work/one_file" "$work/no_helper" "$work/one_logo" "$work/floor_one_logo"
for i in $(seq $((RUNS * 5))); do
	measure one_file "$bin/bin/crestpack" "-o$work/one.dat" ../text
	measure no_helper "$bin/bin/crestpack" -x -d../out ../empty.dat
	measure one_logo $one "$bin/bin/crestpack" "-o$work/one.dat" logo00000.png
	measure floor_one_logo $one "$bin/codec_floor" build "$work/floor.dat" logo00000.png
done
start=$(echo "$(median "$work/one_file" 1) - $(median "$work/no_helper" 1)" | bc -l)
per_file=$(echo "($(median "$work/build_one_core" 1) - $(median "$work/build_floor" 1) - $start) / $N" | bc -l)
printf 'template start with its first helper: %.1f ms of CPU; protocol and program per file, past the floor (one core): %.1f us of CPU\n' \
	"$(echo "$start * 1000" | bc -l)" "$(echo "$per_file * 1000000" | bc -l)"
printf 'a run of one logo: %.1f ms wall, the floor %.1f ms (%.2fx)\n' \
	"$(echo "$(median "$work/one_logo" 2) * 1000" | bc -l)" \
	"$(echo "$(median "$work/floor_one_logo" 2) * 1000" | bc -l)" \
	"$(echo "$(median "$work/one_logo" 2) / $(median "$work/floor_one_logo" 2)" | bc -l)"

# Helper starts alone: exec'd afresh (as the template is), and forked
# from the template.
"$bin/bin/helper_starts" 200

# The cost of a helper restart: 50 files that crash their helper among the
# first 500 logos, against those logos alone, on one core. Each crash
# ends two helpers (the one that met it, and the fresh one it is tried
# again on), and each is replaced by a helper forked from the template.
crash_file=$work/crash.psd
cp "$root/tests/fixtures/damaged-1.psd" "$crash_file"
set --
i=0
for f in $(ls logo*.png | head -n 500); do
	set -- "$@" "$f"
	i=$((i + 1))
	[ $((i % 10)) -eq 5 ] && set -- "$@" ../crash.psd
done
rm -f "$work/crashes" "$work/no_crashes"
for i in $(seq "$RUNS"); do
	measure crashes $one "$bin/bin/crestpack" "-o$work/crash.dat" "$@" 2>/dev/null
	measure no_crashes $one "$bin/bin/crestpack" "-o$work/crash.dat" $(ls logo*.png | head -n 500)
done
printf 'helper restart (a crash, its helper reaped, a fresh one forked and confined): %.2f ms of CPU\n' \
	"$(echo "($(median "$work/crashes" 1) - $(median "$work/no_crashes" 1)) * 1000 / 100" | bc -l)"

# Peak memory, summed over the program and its helpers, must not grow
# with the number of records; it may with the helpers and threads.
"$bin/make_logos" "$work/logos" "$BIG" png
ls | head -n "$N" >"$work/first"
for cores in one_core all_cores; do
	run=""
	[ "$cores" = one_core ] && run=$one
	rm -f "$work/mem_$cores"
	for size in small big; do
		if [ "$size" = small ]; then set -- $(cat "$work/first"); else set -- logo*.png; fi
		"$bin/measure" --tree $run "$bin/bin/crestpack" "-o$work/$size.dat" "$@" |
			awk -v m="build $size" '{ print m, $3, $4, $5, $6 }' >>"$work/mem_$cores"
		"$bin/measure" --tree $run "$bin/bin/crestpack" -x -d../out "../$size.dat" |
			awk -v m="extract $size" '{ print m, $3, $4, $5, $6 }' >>"$work/mem_$cores"
	done
done
echo "peak memory, KiB: resident (VmHWM) summed over all processes, and proportional (Pss, shared"
echo "library pages counted once) of the processes alive together; N=$N, BIG=$BIG"
printf '%-12s %-36s %-36s\n' run "one core: rss pss (helpers, threads)" "all cores"
paste "$work/mem_one_core" "$work/mem_all_cores" |
	awk '{ printf "%-12s %-36s %-36s\n", $1 " " ($2 == "small" ? "N" : "BIG"),
		$3 " " $6 " (" $4 ", " $5 ")", $9 " " $12 " (" $10 ", " $11 ")" }'
