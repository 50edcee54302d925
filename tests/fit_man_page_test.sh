#!/bin/sh
# crestpack-fit's manual page renders without warnings, and its synopsis
# and option list hold every option its --help text lists, short and long.
#
#   fit_man_page_test.sh CRESTPACK_FIT MANPAGE
set -eu
bin=$1
page=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1) || fail "groff failed"
[ -z "$warnings" ] || fail "groff warnings: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed"
[ -z "$warnings" ] || fail "man warnings: $warnings"

text=$(MANWIDTH=200 man -l "$page" 2>/dev/null | col -bx)
section() { # NAME: the lines of one section
	printf '%s\n' "$text" | awk -v s="$1" '/^[A-Z]/ { on = ($0 == s); next } on'
}
help=$("$bin" --help)
# Help lines "  -o, --output=FOLDER  text": the short and long forms.
pairs=$(printf '%s\n' "$help" | sed -n 's/^  \(-[a-zA-Z]\), \(--[a-z]*\).*/\1 \2/p')
[ "$(printf '%s\n' "$pairs" | wc -l)" -eq 5 ] || fail "the help lists: $pairs"
options=$(section OPTIONS)
printf '%s\n' "$pairs" | while read -r short long; do
	printf '%s\n' "$options" | grep -q -- "^ *$short.*, $long" || fail "$short, $long is not in OPTIONS"
done
for short in -o -t -j; do
	section SYNOPSIS | grep -q -- "\[$short " || fail "$short is not in the synopsis"
done
echo "manual page agrees with the help text"
