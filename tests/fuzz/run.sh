#!/bin/sh
# Runs each fuzz target for a bounded time and reports what was found.
#
#   tests/fuzz/run.sh [SECONDS]    default 60 seconds per target
#
# The option and extract targets must find nothing: any finding there is a
# fault of crestpack's own code. The build target feeds FreeImage's decoders,
# which have known faults of their own, so it runs in fork mode and goes on
# past crashes, timeouts and out-of-memory reports alike, within the bounds
# the decoding helper sets (a few seconds per input, 256 MiB per
# allocation). Every finding of every kind is then replayed alone and judged
# by its stack (judge.sh): a crash, a loop or an allocation whose innermost
# frame of interest lies in crestpack's code fails the run; one inside
# FreeImage (or a library under it) is saved and listed, and so is one that
# does not happen again when replayed alone ("unknown": the job's earlier
# inputs had left FreeImage, which is not instrumented, in a damaged state).
set -eu
cd "$(dirname "$0")/../.."
seconds=${1:-60}
root=$(pwd)
out=$root/build-fuzz
# What the targets and the fuzzer's jobs leave, a job that crashed above
# all, stays in the build tree.
mkdir -p "$out/tmp"
export TMPDIR="$out/tmp"
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER=clang++ -DCRESTPACK_FUZZ=ON -DCRESTPACK_TESTS=OFF \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j "$(nproc)" >/dev/null
status=0
# A finding is replayed alone with a stack the judge can place: the module on
# every frame, and the slow unwinder, which is not led astray by FreeImage's
# code built without frame pointers.
replay='detect_leaks=0:print_stacktrace=1:fast_unwind_on_fatal=0:fast_unwind_on_malloc=0'
replay="$replay"':stack_trace_format="    #%n %p in %f %S (%m+%o)"'
# The helper's bounds, with room for the sanitizers' slower code.
bounds="-timeout=8 -malloc_limit_mb=256 -rss_limit_mb=2560"

# summary TARGET LOG: the number of executions the fuzzer reported
summary() {
	runs=$(grep -Eo '^Done [0-9]+ runs' "$2" | tail -n 1 | cut -d' ' -f2)
	[ -n "$runs" ] || runs=$(grep -Eo '^#[0-9]+:' "$2" | tail -n 1 | tr -d '#:')
	echo "fuzz $1: ${runs:-0} executions in ${seconds}s"
}

for target in options extract build; do
	bin=$out/tests/fuzz/fuzz_$target
	work=$out/fuzz-$target
	rm -rf "$work"
	mkdir -p "$work/corpus" "$work/findings"
	flags="-max_total_time=$seconds -close_fd_mask=2 -artifact_prefix=$work/findings/ -max_len=20000"
	environment=
	if [ "$target" = build ]; then
		# Keep going past every kind of finding; each is saved and judged.
		flags="$flags -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 $bounds -detect_leaks=0"
		# Not even at the exit of a job: FreeImage leaks on damaged files.
		environment=ASAN_OPTIONS=detect_leaks=0
	fi
	# In fork mode the exit status is that of the last job, which may have
	# met an ignored finding: the findings are judged below instead.
	# shellcheck disable=SC2086
	if ! env $environment "$bin" $flags "$work/corpus" "$root/tests/fuzz/corpus/$target" \
		>"$work/log" 2>&1 && [ "$target" != build ]; then
		echo "fuzz $target: FAILED"
		tail -n 60 "$work/log"
		status=1
	fi
	summary "$target" "$work/log"
	for finding in "$work"/findings/*; do
		[ -f "$finding" ] || continue
		ASAN_OPTIONS=$replay UBSAN_OPTIONS=$replay \
			"$bin" $bounds -detect_leaks=0 "$finding" \
			>"$finding.report" 2>&1 || true
		verdict=$(sh "$root/tests/fuzz/judge.sh" "$finding.report")
		[ "$target" = build ] || verdict=crestpack
		id="$(basename "$finding") ($(sha1sum <"$finding" | cut -c1-12))"
		case $verdict in
		crestpack)
			echo "  FAULT IN CRESTPACK'S OWN CODE, which fails this run: $id, saved as $finding"
			grep -E '^==|^ +#[0-9]+ |runtime error' "$finding.report" | head -n 25
			status=1
			;;
		library)
			echo "  noted, not ours: an input that trips FreeImage (or a library under it), which the helper's bounds contain: $id, kept as $finding"
			;;
		*)
			echo "  noted, not ours: an input that went wrong only after others in the same job, not when replayed alone: $id, kept as $finding"
			;;
		esac
	done
done
if [ "$status" -eq 0 ]; then
	echo "fuzz: no fault found in crestpack's code"
else
	echo "fuzz: FAILED, a fault in crestpack's code (above)"
fi
exit "$status"
