#!/bin/sh
# Times crestpack against the codec floor on the same logos, pair by pair,
# on 1, 2, 4 and all the cores it may use, and measures peak memory at two
# archive sizes.
#
#   bench/run.sh [N] [RUNS] [BIG]   defaults: 3000 logos, 11 runs, 30000 for memory
#
# Two sets of N logos: "small" (two flat colours, the cheapest to decode,
# where the program's own cost per file shows most) and "bench" (badges,
# frames and bars). Prints, for each set, mode and number of cores, the
# median CPU time (user + system, the decoding helpers' included) and wall
# time, their ratios to the floor on one core, and the target each ratio
# is held to; then the program's own CPU time per file (its threads, not
# its helpers) against the system calls it cannot do without, a run of one
# logo against the floor's, the cost of a helper start (the template's,
# exec'd, and a helper's, forked from it) and of a restart after a crash,
# and the peak memory summed over crestpack and all its helpers at N and
# BIG, with how many helpers and threads ran; last, the start-up curve
# (bench/curve.sh: 1 to 3,000 small logos on one core and on all, pair by
# pair against the floor, each figure met or missed). Every run writes a
# new archive and a new picture folder, the floor's as crestpack's.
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
mkdir -p "$work/logos" "$work/small"
"$bin/make_logos" "$work/logos" "$N" png
"$bin/make_logos" "$work/small" "$N" small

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

ratio() { echo "$1 / $2" | bc -l; }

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
ncores=$(cores | wc -l)
# The fastest core first, then the others in order: the first k make the
# k-core runs.
order=$( (echo "$fastest"; cores | grep -vx "$fastest") | tr '\n' ' ')
first() { echo "$order" | tr ' ' '\n' | head -n "$1" | paste -sd, -; }
counts=""
for k in 1 2 4; do [ "$k" -lt "$ncores" ] && counts="$counts $k"; done
counts="$counts all"
on_cores() { # K: the words that put a command on the first K cores
	[ "$1" = all ] || echo "taskset -c $(first "$1")"
}

for set in small logos; do
	cd "$work/$set"
	for i in $(seq "$RUNS"); do
		rm -f "$work/floor.dat"
		measure "$set.build_floor" $one "$bin/codec_floor" build "$work/floor.dat" logo*.png
		for k in $counts; do
			rm -f "$work/$set.dat"
			measure "$set.build_$k" $(on_cores "$k") "$bin/bin/crestpack" "-o$work/$set.dat" logo*.png
		done
		rm -rf "$work/out" && mkdir "$work/out"
		measure "$set.extract_floor" $one "$bin/codec_floor" extract "$work/out" "$work/$set.dat"
		for k in $counts; do
			rm -rf "$work/out" && mkdir "$work/out"
			# Relative: crestpack reads an argument that starts with '/'
			# as an option.
			measure "$set.extract_$k" $(on_cores "$k") "$bin/bin/crestpack" -x -d../out "../$set.dat"
		done
	done
done

# target MODE K KIND: the ratio a run is held to ("-" for none)
target() {
	case "$1 $2 $3" in
	"build all wall") echo 0.30 ;;
	"build 4 wall") echo 0.45 ;;
	"build 2 wall") echo 0.62 ;;
	"build 1 wall") echo 1.15 ;;
	"build all cpu") echo 1.50 ;;
	"extract 1 wall") echo 0.70 ;;
	"extract all wall") echo 0.25 ;;
	*) echo - ;;
	esac
}
verdict() { # RATIO TARGET
	[ "$2" = - ] && return
	if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo "met (<= $2)"; else echo "MISSED (> $2)"; fi
}

echo "$N logos a set, median of $RUNS runs, seconds; x = against the floor on one core"
printf 'build floor on each core, wall:'
for c in $(cores); do printf ' %s: %.4f' "$c" "$(median "$work/core_$c" 2)"; done
split=$(for c in $(cores); do median "$work/core_$c" 2; done | awk '{ r += 1 / $1 } END { print 1 / r }')
printf '; one core: %s; the floor split over all %s: %.4f (%.3fx)\n' "$fastest" "$ncores" "$split" \
	"$(ratio "$split" "$(median "$work/core_$fastest" 2)")"
printf '%-6s %-8s %-6s %9s %9s %7s %7s  %s\n' set mode cores cpu wall "cpu x" "wall x" targets
for set in small logos; do
	for mode in build extract; do
		cf=$(median "$work/$set.${mode}_floor" 1)
		wf=$(median "$work/$set.${mode}_floor" 2)
		printf '%-6s %-8s %-6s %9.4f %9.4f\n' "$set" "$mode" floor "$cf" "$wf"
		for k in $counts; do
			c=$(median "$work/$set.${mode}_$k" 1)
			w=$(median "$work/$set.${mode}_$k" 2)
			cx=$(ratio "$c" "$cf")
			wx=$(ratio "$w" "$wf")
			vw=$(verdict "$wx" "$(target "$mode" "$k" wall)")
			vc=$(verdict "$cx" "$(target "$mode" "$k" cpu)")
			v=""
			[ -n "$vw" ] && v="wall $vw"
			[ -n "$vc" ] && v="${v:+$v; }cpu $vc"
			printf '%-6s %-8s %-6s %9.4f %9.4f %7.3f %7.3f  %s\n' "$set" "$mode" "$k" "$c" "$w" \
				"$cx" "$wx" "$v"
		done
	done
done

cd "$work/logos"
# A run of one logo against the floor's, on the fastest core; and the
# start of the one helper such a run execs: a run on one file that is no
# image, which starts it, against one that starts none (an empty archive
# extracted).
printf 'not an image\n' >"$work/text"
: >"$work/empty.dat"
rm -rf "$work/out" && mkdir "$work/out"
for i in $(seq $((RUNS * 5))); do
	rm -f "$work/one.dat" "$work/floor.dat"
	measure one_file $one "$bin/bin/crestpack" "-o$work/one.dat" ../text
	measure no_helper $one "$bin/bin/crestpack" -x -d../out ../empty.dat
	rm -f "$work/one.dat"
	measure one_logo $one "$bin/bin/crestpack" "-o$work/one.dat" logo00000.png
	measure floor_one_logo $one "$bin/codec_floor" build "$work/floor.dat" logo00000.png
done
printf 'helper start (exec'"'"'d, for a run of one request): %.1f ms of CPU\n' \
	"$(echo "($(median "$work/one_file" 1) - $(median "$work/no_helper" 1)) * 1000" | bc -l)"
x=$(ratio "$(median "$work/one_logo" 2)" "$(median "$work/floor_one_logo" 2)")
printf 'a run of one logo: %.1f ms wall, the floor %.1f ms (%.2fx): %s\n' \
	"$(echo "$(median "$work/one_logo" 2) * 1000" | bc -l)" \
	"$(echo "$(median "$work/floor_one_logo" 2) * 1000" | bc -l)" "$x" "$(verdict "$x" 1.35)"

# The program's own CPU time per file (its threads, not its helpers), on
# all cores, on BIG small logos (the figure is counted in clock ticks):
# against the system calls a program that hands each file to another
# process cannot do without (open, fstat, close, the archive's writes),
# on the same files.
"$bin/make_logos" "$work/small" "$BIG" small
cd "$work/small"
rm -f "$work/own" "$work/calls"
for i in 1 2 3; do
	rm -f "$work/own.dat"
	"$bin/measure" --own "$bin/bin/crestpack" "-o$work/own.dat" logo*.png >>"$work/own"
	rm -f "$work/own.dat"
	measure calls $one "$bin/codec_floor" calls "$work/own.dat" logo*.png
done
own=$(echo "$(median "$work/own" 4) * 1000000 / $BIG" | bc -l)
calls=$(echo "$(median "$work/calls" 1) * 1000000 / $BIG" | bc -l)
printf "the program's own CPU per file, all cores, %s small logos: %.2f us (%s); its system calls alone: %.2f us a file\n" \
	"$BIG" "$own" "$(verdict "$own" 4)" "$calls"
cd "$work/logos"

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
# Build at BIG on all cores against one helper's run (one core), and BIG
# against N on all cores: pss is what the machine pays.
one_big=$(awk '$1 == "build" && $2 == "big"' "$work/mem_one_core")
all_big=$(awk '$1 == "build" && $2 == "big"' "$work/mem_all_cores")
all_n=$(awk '$1 == "build" && $2 == "small"' "$work/mem_all_cores")
pss_x=$(ratio "$(echo "$all_big" | cut -d' ' -f6)" "$(echo "$one_big" | cut -d' ' -f6)")
printf 'build memory at BIG, all cores against one helper: rss %.2fx, pss %.2fx (%s); BIG against N: rss %.2fx, pss %.2fx\n' \
	"$(ratio "$(echo "$all_big" | cut -d' ' -f3)" "$(echo "$one_big" | cut -d' ' -f3)")" "$pss_x" \
	"$(verdict "$pss_x" 1.3)" \
	"$(ratio "$(echo "$all_big" | cut -d' ' -f3)" "$(echo "$all_n" | cut -d' ' -f3)")" \
	"$(ratio "$(echo "$all_big" | cut -d' ' -f6)" "$(echo "$all_n" | cut -d' ' -f6)")"

# The start-up curve, with its own builds and logos.
sh "$root/bench/curve.sh" "$RUNS"
