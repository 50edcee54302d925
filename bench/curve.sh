#!/bin/sh
# The start-up curve: a build of 1 to 3,000 small logos by crestpack on
# one core and on all the cores it may use, against the codec floor (open,
# decode, convert, write, in one process) on one core, pair by pair: each
# run of the three in turn, the ratio taken per pair, the median of RUNS
# pairs printed with the target it is held to. Then the peak Pss over the
# process tree at 3,000 logos, all cores against one core.
#
#   bench/curve.sh [RUNS] [SIZES]   defaults: 9 runs, "1 10 33 100 300 1000 3000"
set -eu
cd "$(dirname "$0")/.."
RUNS=${1:-9}
SIZES=${2:-"1 10 33 100 300 1000 3000"}

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCRESTPACK_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target crestpack crestpack-decode codec_floor make_logos measure >/dev/null
bin=$(pwd)/build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
largest=$(echo "$SIZES" | tr ' ' '\n' | sort -n | tail -n 1)
mkdir "$work/small"
"$bin/make_logos" "$work/small" "$largest" small
cd "$work/small"

# The fastest core (by the floor's build of the largest set) makes the
# one-core runs.
cores() {
	taskset -pc $$ | sed 's/.*: //' | tr , '\n' |
		awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}
median() { # FILE COLUMN
	sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}
for c in $(cores); do
	for i in 1 2 3; do
		"$bin/measure" taskset -c "$c" "$bin/codec_floor" build "$work/floor.dat" logo*.png >>"$work/core_$c"
	done
done
fastest=$(for c in $(cores); do echo "$c $(median "$work/core_$c" 2)"; done | sort -n -k2 | head -n 1 | cut -d' ' -f1)
one="taskset -c $fastest"

# target KIND SIZE: the ratio held to ("-" for none)
target() {
	case "$1" in
	all)
		case "$2" in
		1) echo 1.25 ;; 100) echo 0.95 ;; 300) echo 0.60 ;; 1000) echo 0.35 ;; 3000) echo 0.22 ;;
		*) echo - ;;
		esac ;;
	one)
		if [ "$2" -ge 300 ]; then echo 1.12; elif [ "$2" -ge 100 ]; then echo 1.25; else echo -; fi ;;
	cpu) echo 1.50 ;;
	esac
}
verdict() { # RATIO TARGET
	[ "$2" = - ] && { echo "-"; return; }
	if [ "$(echo "$1 <= $2" | bc -l)" = 1 ]; then echo "met"; else echo "MISSED(>$2)"; fi
}

echo "small logos, medians of $RUNS pairs; x = against the floor on core $fastest"
printf '%6s %9s %8s %8s %8s %8s  %s\n' logos floor "one x" "all x" "all cpu" "all/one" verdicts
for n in $SIZES; do
	ls | head -n "$n" >"$work/files"
	set -- $(cat "$work/files")
	rm -f "$work/pairs"
	for i in $(seq "$RUNS"); do
		rm -f "$work/f.dat" "$work/o.dat" "$work/a.dat"
		f=$("$bin/measure" $one "$bin/codec_floor" build "$work/f.dat" "$@")
		o=$("$bin/measure" $one "$bin/bin/crestpack" "-o$work/o.dat" "$@")
		a=$("$bin/measure" "$bin/bin/crestpack" "-o$work/a.dat" "$@")
		echo "$f $o $a" | awk '{ print $2, $5 / $2, $8 / $2, $7 / $1, $8 / $5 }' >>"$work/pairs"
	done
	fw=$(median "$work/pairs" 1)
	ox=$(median "$work/pairs" 2)
	ax=$(median "$work/pairs" 3)
	cx=$(median "$work/pairs" 4)
	ao=$(median "$work/pairs" 5)
	v="all $(verdict "$ax" "$(target all "$n")"); one $(verdict "$ox" "$(target one "$n")");"
	v="$v cpu $(verdict "$cx" 1.50); not slower than one core: $(verdict "$ao" 1.00)"
	printf '%6s %8.1fms %8.3f %8.3f %8.3f %8.3f  %s\n' "$n" "$(echo "$fw * 1000" | bc -l)" \
		"$ox" "$ax" "$cx" "$ao" "$v"
done

ls | head -n 3000 >"$work/files"
set -- $(cat "$work/files")
for i in 1 2 3; do
	"$bin/measure" --tree $one "$bin/bin/crestpack" "-o$work/m.dat" "$@" >>"$work/mem_one"
	"$bin/measure" --tree "$bin/bin/crestpack" "-o$work/m.dat" "$@" >>"$work/mem_all"
done
p1=$(median "$work/mem_one" 6)
pa=$(median "$work/mem_all" 6)
x=$(echo "$pa / $p1" | bc -l)
printf 'peak Pss at %s logos: one core %s KiB, all cores %s KiB (%.2fx): %s\n' "$#" "$p1" "$pa" "$x" \
	"$(verdict "$x" 1.60)"
