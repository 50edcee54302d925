#!/bin/sh
# Times crestpack-fit against the fitting recipe it replaces (a serial
# ImageMagick loop, one convert a picture) on the same pictures: N picon
# pictures made by the bench, half SVG (400 x 240) and half PNG
# (220 x 132), on 1, 2, 4 and all the cores it may use.
#
#   bench/fit.sh [N] [RUNS]   defaults: 1000 pictures, 5 runs (3 of the loop)
#
# Prints the median wall and CPU time of each (the helpers' and convert's
# included), and the fitter's wall time against the loop's on one core,
# with the target each ratio is held to: at most 0.5 on one core and 0.10
# on all. The loop needs ImageMagick, with libmagickcore-6.q16-6-extra for
# SVG.
set -eu
cd "$(dirname "$0")/.."
N=${1:-1000}
RUNS=${2:-5}
LOOP_RUNS=$(( RUNS < 3 ? RUNS : 3 ))

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCRESTPACK_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target crestpack-fit crestpack-fit-decode make_pictures measure >/dev/null
bin=$(pwd)/build-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logos"
"$bin/make_pictures" "$work/logos" "$N"

cores() {
	taskset -pc $$ | sed 's/.*: //' | tr , '\n' |
		awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}
first() { cores | head -n "$1" | paste -sd, -; }
ncores=$(cores | wc -l)
counts=""
for k in 1 2 4; do [ "$k" -lt "$ncores" ] && counts="$counts $k"; done
counts="$counts all"
on_cores() { [ "$1" = all ] || echo "taskset -c $(first "$1")"; }
median() { # FILE COLUMN
	sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'
}

# The recipe the README gave before crestpack-fit, word for word.
cat >"$work/recipe.sh" <<'EOT'
threshold=${threshold:-50%}
mkdir -p fitted
for f in logos/*; do
	name=$(basename "$f")
	convert -background none "$f[0]" -alpha set -resize 60x38 \
		-gravity center -extent 60x38 \
		-channel A -threshold "$threshold" +channel \
		"PNG32:fitted/${name%.*}.png"
done
EOT

cd "$work"
for i in $(seq "$LOOP_RUNS"); do
	rm -rf fitted
	"$bin/measure" $(on_cores 1) sh recipe.sh >>loop
done
for i in $(seq "$RUNS"); do
	for k in $counts; do
		rm -rf fitted
		"$bin/measure" $(on_cores "$k") "$bin/bin/crestpack-fit" -o fitted logos/* >>"fit_$k"
	done
done
loop=$(median loop 2)
echo "$N pictures (half SVG, half PNG), median of $RUNS runs ($LOOP_RUNS of the loop), seconds"
printf '%-28s %9s %9s %9s  %s\n' run cpu wall "x loop" target
printf '%-28s %9.3f %9.3f\n' "ImageMagick loop, one core" "$(median loop 1)" "$loop"
for k in $counts; do
	w=$(median "fit_$k" 2)
	x=$(echo "$w / $loop" | bc -l)
	t=-
	[ "$k" = 1 ] && t=0.5
	[ "$k" = all ] && t=0.10
	v=""
	if [ "$t" != - ]; then
		if [ "$(echo "$x <= $t" | bc -l)" = 1 ]; then v="met (<= $t)"; else v="MISSED (> $t)"; fi
	fi
	label="crestpack-fit, $k core"
	[ "$k" = 1 ] || label="${label}s"
	[ "$k" = all ] && label="crestpack-fit, all $ncores cores"
	printf '%-28s %9.3f %9.3f %9.3f  %s\n' "$label" "$(median "fit_$k" 1)" "$w" "$x" "$v"
done
