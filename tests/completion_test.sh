#!/bin/sh
# The bash completion offers crestpack's options, the value glued to -d
# (folders) and -o (files), and files for the other words; and
# crestpack-fit's options, a folder after its -o, and files.
#
#   completion_test.sh COMPLETION FIT_COMPLETION
set -eu
completion=$1
fit_completion=$2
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
	case $1 in
	crestpack-fit) file=$fit_completion function=_crestpack_fit ;;
	*) file=$completion function=_crestpack ;;
	esac
	(cd "$work" && bash -c '. "$1"; f=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1));
		$f; printf "%s\n" "${COMPREPLY[@]}" | sort' completion "$file" "$function" "$@")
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
check "$(printf '%s\n' --help --jobs= --output= --threshold= --version -V -h -j -o -t)" crestpack-fit -
check "--output=" crestpack-fit --ou
check "$(printf '%s\n' pack pictures)" crestpack-fit -o p
check "--output=pictures" crestpack-fit --output=pi
check "" crestpack-fit -t 5
check "$(printf '%s\n' news.png)" crestpack-fit -o pack ne
echo "completion offers what it should"
