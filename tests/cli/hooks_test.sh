#!/usr/bin/env bash
# The pre-commit hooks' own command lines, run as pre-commit runs them (the entry, then the staged
# BMP files): a 24-bit picture among the files is named but does not fail the commit; a picture
# whose table is not packed fails the check.
set -euo pipefail
tool=$1
hooks=$(realpath "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$(realpath "$tool")" "$scratch/bin/kestrane-optimize"
export PATH="$scratch/bin:$PATH"
cd "$scratch"
/usr/bin/python3 - <<'PY'
from PIL import Image
packed = Image.new("P", (4, 4))
packed.putpalette([0, 0, 0, 255, 255, 255] + [0] * 762)
packed.putdata([0, 1] * 8)
packed.save("packed.bmp")
spread = Image.new("P", (4, 4))
spread.putpalette([i % 256 for i in range(768)])
spread.putdata([7, 200] * 8)
spread.save("spread.bmp")
Image.new("RGB", (4, 4), (10, 20, 30)).save("photo.bmp")
PY
cp spread.bmp ./-dash.bmp
entry() {
    /usr/bin/python3 -c "
import re, sys
text = open(sys.argv[1]).read()
for hook in text.split('- id: ')[1:]:
    if hook.split()[0] == sys.argv[2]:
        print(re.search(r'^\s*entry: (.*)$', hook, re.M).group(1))
" "$hooks" "$1"
}
check=$(entry kestrane-optimize-check)
rewrite=$(entry kestrane-optimize)
# shellcheck disable=SC2086
$check packed.bmp photo.bmp 2>err
grep -qx 'photo.bmp: Not a 256 color bitmap.' err
# shellcheck disable=SC2086
if $check spread.bmp photo.bmp >out 2>err; then exit 1; fi
grep -qx 'spread.bmp: Would be optimized.' out
# shellcheck disable=SC2086
$rewrite spread.bmp photo.bmp 2>err
# shellcheck disable=SC2086
$check packed.bmp spread.bmp photo.bmp 2>err
# A file whose name begins with '-' is a file to the hooks too, not an option.
# shellcheck disable=SC2086
if $check -dash.bmp >out 2>err; then exit 1; fi
grep -qx -- '-dash.bmp: Would be optimized.' out
# shellcheck disable=SC2086
$rewrite -dash.bmp
# shellcheck disable=SC2086
$check -dash.bmp packed.bmp
