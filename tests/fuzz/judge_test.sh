#!/bin/sh
# Each sample report is named after the verdict it must get.
#
#   judge_test.sh JUDGE REPORTS_DIR
judge=$1
status=0
for report in "$2"/*.txt; do
	name=$(basename "$report")
	expected=${name%%-*}
	got=$(sh "$judge" "$report")
	if [ "$got" != "$expected" ]; then
		echo "$name: judged $got, expected $expected"
		status=1
	fi
done
exit "$status"
