#!/usr/bin/env bash
# Smoke test of the registry viewer on a real X server (Xvfb): starts QVRegViewer.exe with the
# desktop back end on a fresh device with a small registry, walks the tree down to a key with
# values of every listed type, opens the search window and searches for "run", photographs both
# windows, and ends the viewer through its end event ("QVRV_END").
# Usage: smoke.sh BUILD_DIR SHOT_FOLDER
set -euo pipefail
build=$1
shots=$2
mkdir -p "$shots"
# shellcheck source=/dev/null
source "$(dirname "$0")/../../platform/testing/xvfb.sh"
smoke_begin viewer
start_xvfb 480x400x24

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
    "$build/bin/qvscreenshot" "$shots/$1.png" "$2" || fail "no screenshot $1"
}

main=$(window QV-RegViewer)
[ -f "$QV_DEVICE/fs/_QVRV_\$_ctrl" ] || fail "no control file"
# The first row of the tree ("Software"), then down the keys to Run: each selection fills its key.
xdotool mousemove --window "$main" 60 74 click 1
sleep 0.3
for _ in 1 2 3 4; do xdotool key Down; sleep 0.2; done
shot regviewer-main "$main"

# "Find Tool", then "run" in the search window's text box and Return.
xdotool mousemove --window "$main" 60 262 click 1
sleep 0.5
search=$(xdotool search --onlyvisible --name "^QV-RegViewer$" | grep -v "^$main$" | tail -1 || true)
[ -n "$search" ] || fail "no search window"
xdotool mousemove --window "$search" 140 37 click 1
xdotool type run
xdotool key Return
sleep 1
shot regviewer-search "$search"
xdotool key Escape

"$build/bin/qvobj" set QVRV_END || fail "no end event"
status=0
for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || fail "the viewer ended with status $status"
[ ! -e "$QV_DEVICE/fs/_QVRV_\$_ctrl" ] || fail "the control file stayed"
echo "smoke: both windows shown; screenshots in $shots"
