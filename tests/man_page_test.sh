#!/bin/sh
# The manual page renders without warnings, and its synopsis and option list
# agree with the usage text the program prints.
#
#   man_page_test.sh CRESTPACK MANPAGE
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
usage=$("$bin" -? || true)
[ -n "$usage" ] || fail "no usage text"

# Option letters: usage lines "<tab>-o<tab>text", synopsis "[-o...]", option
# list entries "-o..." at the start of an indented line.
usage_letters=$(printf '%s\n' "$usage" | sed -n 's/^\t-\([a-z]\)\t.*/\1/p' | sort | tr -d '\n')
synopsis_letters=$(section SYNOPSIS | grep -o -- '-[a-z]' | tr -d - | sort -u | tr -d '\n')
option_letters=$(section OPTIONS | sed -n 's/^ \{7\}-\([a-z]\).*/\1/p' | sort | tr -d '\n')
[ "$usage_letters" = "dovx" ] || fail "usage text lists '$usage_letters'"
[ "$synopsis_letters" = "$usage_letters" ] || fail "synopsis has '$synopsis_letters', usage '$usage_letters'"
[ "$option_letters" = "$usage_letters" ] || fail "option list has '$option_letters', usage '$usage_letters'"

# Each option's description in the usage text opens its entry in the list.
options=$(section OPTIONS | tr -s ' \n' '  ')
printf '%s\n' "$usage" | sed -n 's/^\t-\([a-z]\)\t\(.*\)/\1 \2/p' | while read -r letter description; do
	case "$options" in
	*" -$letter"*"$description"*) ;;
	*) fail "option -$letter: '$description' is not in the manual" ;;
	esac
done

# The synopsis names the files the usage text names.
printf '%s\n' "$usage" | grep -q '^Usage: crestpack <image filenames> \[options\]$' || fail "usage line changed"
section SYNOPSIS | grep -q 'crestpack \[-v\] \[-ddirectory\] \[-oarchive\] image \.\.\.' || fail "build synopsis"
section SYNOPSIS | grep -q 'crestpack -x \[-v\] \[-ddirectory\] archive \.\.\.' || fail "extract synopsis"
echo "manual page agrees with the usage text"
