#!/bin/sh
# The test command's account of its stages, on a suite of two tests made
# here, one of which fails when CRESTPACK_FAIL_ON_PURPOSE is set: a failed
# stage is named with the stages it kept from running, every stage has its
# line, and the run ends non-zero; a run that passes says so last.
#
#   dev_stages_test.sh DEV_SH
set -eu
dev=$1
work=$(mktemp -d "$PWD/dev-stages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat >"$work/CTestTestfile.cmake" <<'EOT'
add_test(plain "true")
add_test(on_purpose "sh" "-c" "[ -z \"$CRESTPACK_FAIL_ON_PURPOSE\" ]")
EOT

status=0
CRESTPACK_FAIL_ON_PURPOSE=1 DEV_STAGES="suite fuzz package" DEV_BUILD_DIR=$work \
	sh "$dev" test >"$work/out" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a failed stage ended the run with status 0"
grep -qx '==== suite: FAILED' "$work/out" || fail "the failed stage does not name itself"
grep -qx '==== suite failed; not run: fuzz package' "$work/out" || fail "the stages not run are not named"
sed -n '/^==== Summary ====$/,$p' "$work/out" >"$work/summary"
printf '%s\n' '==== Summary ====' 'suite: FAILED, 1/2 tests' 'fuzz: not run' 'package: not run' \
	'FAILED: suite' | cmp -s - "$work/summary" || fail "the summary is: $(cat "$work/summary")"
grep -q '^fuzz' "$work/out" && ! grep -q '^fuzz: not run$' "$work/out" && fail "a stage ran after the failure"

status=0
DEV_STAGES="suite" DEV_BUILD_DIR=$work sh "$dev" test >"$work/out" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "a run that passed ended with status $status: $(tail -n 5 "$work/out")"
[ "$(tail -n 3 "$work/out")" = "$(printf '%s\n' '==== Summary ====' 'suite: passed, 2/2 tests' 'all stages passed')" ] ||
	fail "a run that passed ends: $(tail -n 3 "$work/out")"
grep -qx '==== Tests that skipped ====' "$work/out" || fail "no list of skipped tests"
echo "the stages are told"
