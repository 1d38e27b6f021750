#!/usr/bin/env bash
# The real kestrane.exe under Wine on a virtual X server with a window manager, driven by XTEST
# clicks and keys: a file named outside every code page, given on the command line and then chosen
# in the list, optimized by the button (the same bytes as kestrane-optimize.exe gives), a refusal
# in its box, and exit code 0 once the window is closed.
# Usage: program_test.sh KESTRANE_EXE KESTRANE_OPTIMIZE_EXE WORK_DIR [SCREENSHOT.png]
# Exits with 77 (skipped) when something it needs is not installed.
set -euo pipefail
program=$1 optimizer=$2 work=$3 shot=${4:-}
wine=${KESTRANE_WINE:-/usr/lib/wine/wine64}
for tool in Xvfb openbox xdotool convert cmp "$wine"; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (scripts/packages.sh lists it)"
        exit 77
    fi
done

rm -rf "$work"
mkdir -p "$work/folder" "$work/pictures"
# A prefix of its own, with Wine's X11 display driver: the one of the other tests has none.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The programs as a user has them: copied into a bare folder.
cp "$program" "$optimizer" "$work/folder/"
pictures="$work/pictures"
# Runes: in no code page, so the name reaches the program only as UTF-16. (Few fonts draw them;
# scripts/screenshot-windows names the picture otherwise.)
good=${KESTRANE_PICTURE_NAME:-$'\u16b1\u16a2\u16be.bmp'}
convert -size 24x16 plasma:fractal -colors 40 -type Palette -compress none "BMP3:$work/original.bmp"
cp "$work/original.bmp" "$pictures/$good"
cp "$work/original.bmp" "$work/expected.bmp"
convert -size 8x8 xc:orange -type TrueColor "BMP3:$pictures/rgb.bmp"
cp "$pictures/rgb.bmp" "$work/rgb-before.bmp"

cleanup() {
    [ -n "${app:-}" ] && kill "$app" 2>/dev/null
    WINEPREFIX="$work/prefix" "${wine%64}server" -k 2>/dev/null || true
    # The prefix is made anew at every run; the pictures stay for a look after a failure.
    WINEPREFIX="$work/prefix" "${wine%64}server" -w 2>/dev/null || true
    rm -rf "$work/prefix"
    [ -n "${wm:-}" ] && kill "$wm" 2>/dev/null
    [ -n "${xserver:-}" ] && kill "$xserver" 2>/dev/null
    true
}
trap cleanup EXIT

# The display number the server picks for itself.
exec 8<> <(:)
Xvfb -displayfd 8 -screen 0 800x600x24 -dpi 96 -nolisten tcp >/dev/null 2>&1 &
xserver=$!
read -r -t 20 display <&8 || { echo "skipped: Xvfb did not start"; exit 77; }
export DISPLAY=":$display"
openbox >/dev/null 2>&1 &
wm=$!

"$wine" wineboot --init >/dev/null 2>&1 || true
(cd "$work" && "$wine" "$work/folder/kestrane-optimize.exe" expected.bmp >/dev/null)

fail() {
    echo "FAILED: $*"
    exit 1
}

(cd "$pictures" && exec "$wine" "$work/folder/kestrane.exe" "$good") &
app=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Kestrane$' | head -1) ||
    fail "the window did not open"
sleep 1

# Where the client area begins inside the X window, whether or not it holds Wine's own frame:
# the client area is 410 by 212 pixels at 96 pixels per inch.
eval "$(xdotool getwindowgeometry --shell "$window")"
left=$(((WIDTH - 410) / 2))
top=$((HEIGHT - 212 - left))
click() { # x y in the client area
    xdotool mousemove --window "$window" $((left + $1)) $((top + $2)) click 1
    sleep 0.5
}
box() { # caption: waits for the box, then closes it with Enter
    local id
    id=$(timeout 30 xdotool search --sync --onlyvisible --name "^$1\$" | head -1) ||
        fail "no \"$1\" box"
    xdotool windowactivate --sync "$id" key --clearmodifiers Return
    sleep 0.5
}

if [ -n "$shot" ]; then
    frame=$(xwininfo -children -id "$window" | awk '/Parent window id:/ {print $4}')
    import -window "$frame" "$shot"
fi

# Selected by the argument: the button alone.
click 356 40
box Information
cmp -s "$pictures/$good" "$work/expected.bmp" || fail "the file given is not what kestrane-optimize makes"

# The first entry: a picture of 24 bits, refused, and left as it was.
click 40 34
click 356 40
box Error
cmp -s "$pictures/rgb.bmp" "$work/rgb-before.bmp" || fail "the refused rgb.bmp changed"

# The second entry, as it was before, chosen in the list.
cp "$work/original.bmp" "$pictures/$good"
click 40 47
click 356 40
box Information
cmp -s "$pictures/$good" "$work/expected.bmp" || fail "the file chosen is not what kestrane-optimize makes"

# Closed as the user closes it.
xdotool windowactivate --sync "$window" key --clearmodifiers alt+F4
status=0
wait "$app" || status=$?
app=
[ "$status" -eq 0 ] || fail "exit code $status after the window was closed"
echo "passed"
