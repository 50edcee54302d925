#!/bin/sh
# Build and extract the example logos under valgrind's memcheck, and fit
# the pictures of other sizes with crestpack-fit: no invalid access and no
# leak, in the programs or their helpers, which run under valgrind too (it
# follows the exec); and extract on two threads under helgrind: no data
# race.
#
#   valgrind_test.sh CRESTPACK EXAMPLES_DIR CRESTPACK_FIT UNFITTED_DIR
set -eu
bin=$1
examples=$2
fit=$3
unfitted=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"
cp "$examples"/* "$work/"
cd "$work"

if ! command -v valgrind >/dev/null || [ ! -e /proc/self ]; then
	echo "this machine lacks valgrind, or the /proc it needs"
	# Where every test must run, a missing tool fails the test.
	[ "${CRESTPACK_FULL_MACHINE:-}" = 1 ] && exit 1
	exit 77
fi

# Each process writes its own log; with --quiet a log stays empty unless
# memcheck found something.
vg="valgrind --vgdb=no --quiet --trace-children=yes --log-file=$work/memcheck.%p.log --leak-check=full
	--show-leak-kinds=definite,indirect --errors-for-leak-kinds=definite,indirect"
$vg "$bin" -v $(ls "$examples") >build.out 2>&1
$vg "$bin" -x -v -dout logo.dat >extract.out 2>&1
mkdir unfitted
cp "$unfitted"/* unfitted/
$vg "$fit" -o fitted unfitted/* >fit.out 2>&1

# Extract mode encodes pictures on every core: on two threads or more under
# helgrind, over an archive of many records (duplicate names among them),
# nothing races.
helgrind=skipped
if [ "$(nproc)" -ge 2 ]; then
	for i in $(seq 30); do cat logo.dat; done >many.dat
	mkdir hg
	valgrind --vgdb=no --quiet --tool=helgrind --log-file="$work/helgrind.log" \
		"$bin" -x -dhg many.dat >helgrind.out 2>&1
	helgrind=done
fi

status=0
if [ "$helgrind" = done ] && [ -s helgrind.log ]; then
	cat helgrind.log
	status=1
fi
# The template the helpers are forked from runs without a log file limit
# (each helper sets its own once forked), so valgrind's note that it does
# not know the seccomp() call (libseccomp asks whether the kernel has it)
# reaches its log; so does its note that it does not know pidfd_open()
# (434), which the program then goes without, as on a kernel before 5.3:
# those notes, and only they, are not findings.
for log in memcheck.*.log; do
	sed -i -e '/^--[0-9]*-- WARNING: unhandled amd64-linux syscall: \(317\|434\)$/,/^--[0-9]*-- it at http:\/\/valgrind.org\/support\/bug_reports.html.$/d' "$log"
	if [ -s "$log" ]; then
		cat "$log"
		status=1
	fi
done
[ "$(ls out | wc -l)" -eq "$(ls "$examples" | wc -l)" ] || { echo "FAIL: pictures missing" >&2; status=1; }
[ "$(ls fitted | wc -l)" -eq "$(ls "$unfitted" | wc -l)" ] ||
	{ echo "FAIL: fitted pictures missing" >&2; cat fit.out; status=1; }
# valgrind has no seccomp: the helper runs apart, bounded, without the
# filter, and the program says so once.
[ "$(grep -c '^No system call filter on this system' build.out)" -eq 1 ] ||
	{ echo "FAIL: no single line about the missing filter" >&2; cat build.out; status=1; }
[ "$status" -eq 0 ] && echo "memcheck clean over $(ls memcheck.*.log | wc -l) processes; helgrind $helgrind"
exit "$status"
