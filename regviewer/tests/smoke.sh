#!/usr/bin/env bash
# Smoke test of the registry viewer on a real X server (Xvfb): starts QVRegViewer.exe with the
# desktop back end on a fresh device with a small registry, walks the tree down to a key with
# values of every listed type, opens the search window and searches for "run", photographs both
# windows (the search beside the main one, not over it), starts the viewer a second time (that
# start ends, the first stays), and ends the
# viewer through its end event ("QVRV_END").
# Usage: smoke.sh BUILD_DIR SHOT_FOLDER [SCALE]    (SCALE: Qt's scale factor; shots get -2x)
set -euo pipefail
build=$1
shots=$2
scale=${3:-1}
suffix=""
[ "$scale" = 1 ] || suffix="-${scale}x"
mkdir -p "$shots"
# shellcheck source=/dev/null
source "$(dirname "$0")/../../platform/testing/xvfb.sh"
smoke_begin viewer
start_xvfb "$((1024 * scale))x$((600 * scale))x24"
export QT_SCALE_FACTOR=$scale

export QV_DEVICE=$work/device
mkdir -p "$QV_DEVICE/fs/Suite"
install -m 755 "$build/bin/QVRegViewer.exe" "$QV_DEVICE/fs/Suite/QVRegViewer.exe"
reg() { "$build/bin/qvreg" set "$@" >/dev/null; }
product='HKCU\Software\Quorvantis Corp.\Mobile Antivirus'
reg "$product" InstallDir sz '\Suite'
reg "$product" Version sz 2.5
reg "$product\\QVGuard" BackgroundScanning dword 1
run='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
reg "$run" @ sz ''
reg "$run" RunOnce sz '\Windows\setup.exe /quiet'
reg "$run" QVGuard sz '\Suite\QVGuard.exe'
reg "$run" Flags binary 0aff10
reg "$run" Largest dword 4294967295
reg "$run" Helper sz 'rundll32.exe shell32.dll'
reg "$run" Paths multi_sz '\My Documents' '\Temp'
reg 'HKLM\System\Platform' Pacing dword 0
reg 'HKCR\.txt' @ sz txtfile

"$QV_DEVICE/fs/Suite/QVRegViewer.exe" -gxiw0599 >"$work/viewer.out" 2>"$work/viewer.err" &
app_pid=$!

# Waits until a window of that exact title is on show; prints the newest one's identifier.
window() {
    for _ in $(seq 100); do
        local id
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -1) || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$app_pid" 2>/dev/null || fail "the viewer ended while waiting for \"$1\""
        sleep 0.1
    done
    fail "no window \"$1\""
}
shot() {
    sleep 0.5
    "$build/bin/qvscreenshot" "$shots/$1$suffix.png" ${2:+"$2"} || fail "no screenshot $1"
}
# x y width height of a window.
geometry() {
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {printf "%s ", $2}'
}

main=$(window QV-RegViewer)
[ -f "$QV_DEVICE/fs/_QVRV_\$_ctrl" ] || fail "no control file"
# Without a window manager the keyboard's focus is given by hand.
xdotool windowfocus --sync "$main"
# From the roots to the tree, which takes its first row ("Software"), then down the keys to Run:
# each selection fills its key and opens it.
xdotool key Tab
sleep 0.3
for _ in 1 2 3 4; do xdotool key Down; sleep 0.2; done
shot regviewer-main "$main"

# "Find Tool" (after the values in the keyboard's order), then "run" and Return.
xdotool key Tab Tab space
search=$(window "QV-RegViewer Find Tool")
xdotool windowfocus --sync "$search"
xdotool type run
xdotool key Return
sleep 1.5
read -r mx my mw mh <<<"$(geometry "$main")"
read -r sx sy sw sh <<<"$(geometry "$search")"
[ "$sx" -ge $((mx + mw)) ] || [ $((sx + sw)) -le "$mx" ] ||
    fail "the search window ($sx,$sy ${sw}x$sh) covers the main one ($mx,$my ${mw}x$mh)"
shot regviewer-search "$search"
shot regviewer-both

xdotool windowfocus --sync "$search"
xdotool key Escape

# Started again: that start brings this one forward and ends; this one goes on.
QT_SCALE_FACTOR=$scale "$QV_DEVICE/fs/Suite/QVRegViewer.exe" -gxiw0599 >"$work/second.out" 2>&1 ||
    fail "the second start ended with status $?"
kill -0 "$app_pid" 2>/dev/null || fail "the first viewer ended"
[ "$(xdotool search --onlyvisible --name '^QV-RegViewer$' | wc -l)" -eq 1 ] ||
    fail "two main windows on show"

"$build/bin/qvobj" set QVRV_END || fail "no end event"
status=0
for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the viewer ended with status $status"
[ ! -e "$QV_DEVICE/fs/_QVRV_\$_ctrl" ] || fail "the control file stayed"
echo "smoke: both windows shown; screenshots in $shots"
