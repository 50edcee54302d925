#!/bin/sh
# The bash completion offers the options, the value glued to -d (folders)
# and -o (files), and files for the other words.
#
#   completion_test.sh COMPLETION
set -eu
completion=$1
if ! command -v bash >/dev/null; then
	echo "bash is not installed"
	[ "${CRESTPACK_FULL_MACHINE:-}" = 1 ] && exit 1
	exit 77
fi
work=$(mktemp -d "$PWD/completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/pictures" "$work/pack"
: >"$work/logo.dat"
: >"$work/news.png"
fail() { echo "FAIL: $*" >&2; exit 1; }

# complete WORDS...: what the completion offers for the last word, a line
# each, sorted.
complete_words() {
	(cd "$work" && bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
		_crestpack; printf "%s\n" "${COMPREPLY[@]}" | sort' completion "$completion" "$@")
}

check() {
	want=$1
	shift
	got=$(complete_words "$@")
	[ "$got" = "$want" ] || fail "for '$*' it offers '$got', not '$want'"
}

check "$(printf '%s\n' -d -o -v -x)" crestpack -
check "-x" crestpack -x
check "$(printf '%s\n' -dpack/ -dpictures/)" crestpack -d
check "-dpictures/" crestpack -v -dpi
check "$(printf '%s\n' -ologo.dat -onews.png -opack -opictures)" crestpack -o
check "-ologo.dat" crestpack -olo
check "$(printf '%s\n' news.png)" crestpack -v ne
check "$(printf '%s\n' logo.dat)" crestpack -x lo
echo "completion offers what it should"
