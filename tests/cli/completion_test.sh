#!/usr/bin/env bash
# The bash completion offers just the long options that --help lists, and BMP files and
# directories as arguments.
set -euo pipefail
export LC_ALL=C
tool=$1
completion=$2
source "$completion"

complete_word() {
    COMP_WORDS=(kestrane-optimize "$@")
    COMP_CWORD=$#
    COMPREPLY=()
    _kestrane_optimize
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

listed=$("$tool" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
offered=$(complete_word --)
if [ "$listed" != "$offered" ]; then
    diff <(echo "$listed") <(echo "$offered") >&2 || true
    exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir art
touch a.bmp B.BMP notes.txt
[ "$(complete_word '')" = $'B.BMP\na.bmp\nart' ]
[ "$(complete_word --dir '')" = "art" ]
[ "$(complete_word -o '')" = $'B.BMP\na.bmp\nart\nnotes.txt' ]
# A value joined to its option, in one word or split at the '=' as bash splits it by default;
# a flag takes none.
[ "$(complete_word --dir=)" = "--dir=art" ]
[ "$(complete_word --dir = '')" = "art" ]
[ "$(complete_word --dir =)" = "art" ]
[ "$(complete_word --output=a)" = $'--output=a.bmp\n--output=art' ]
[ "$(complete_word --output = a)" = $'a.bmp\nart' ]
[ "$(complete_word --jobs=)" = "--jobs=$(nproc)" ]
[ "$(complete_word -j '')" = "$(nproc)" ]
[ -z "$(complete_word --check=)" ]
[ -z "$(complete_word --check = '')" ]
# After '--' every word is a file, as the command reads it; a bundle of flags whose last letter
# takes a value is completed as that option.
mkdir dashes
cd dashes
touch -- -x.bmp notes.txt
[ "$(complete_word -- -)" = "-x.bmp" ]
[ "$(complete_word -- --dir '')" = "-x.bmp" ]
[ "$(complete_word -- --dir=)" = "" ]
[ "$(complete_word -qo '')" = $'-x.bmp\nnotes.txt' ]
[ "$(complete_word -vj '')" = "$(nproc)" ]
[ "$(complete_word -j4 '')" = "-x.bmp" ]
