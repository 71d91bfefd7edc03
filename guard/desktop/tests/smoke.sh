#!/usr/bin/env bash
# Smoke test of the guard on a real X server (Xvfb): starts QVGuard.exe with the desktop back end
# on a fresh device, opens each dialog through the popup menu of its notification-area icon, takes
# a screenshot of each, and ends the guard through the menu's Exit.
# Usage: smoke.sh BUILD_DIR SHOT_FOLDER
set -euo pipefail
build=$1
shots=$2
mkdir -p "$shots"
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../platform/testing/xvfb.sh"
smoke_begin guard
start_xvfb 480x360x24

# The device: the guard, its database, the install folder and the six settings.
export QV_DEVICE=$work/device
install_dir='\Program Files\QV'
host_install="$QV_DEVICE/fs/Program Files/QV"
mkdir -p "$host_install" "$QV_DEVICE/fs/My Documents"
install -m 755 "$build/bin/QVGuard.exe" "$host_install/QVGuard.exe"
install -m 644 "$build/bin/QVVirusDB.dat" "$host_install/QVVirusDB.dat"
printf 'report %s\n' $(seq 1 40) >"$QV_DEVICE/fs/My Documents/notes.txt"
key='HKCU\Software\Quorvantis Corp.\Mobile Antivirus'
"$build/bin/qvreg" set "$key" InstallDir sz "$install_dir"
for name in ShowQVGuardWhenVirusFound BackgroundScanning NotifyWhenVirusDetected \
    NotifyOnIOOperations LoadAfterReset LogIOOperations; do
    "$build/bin/qvreg" set "$key\\QVGuard" "$name" dword 1
done

"$host_install/QVGuard.exe" >"$work/guard.out" 2>"$work/guard.err" &
app_pid=$!

# Waits until a window of that exact title is on show; prints its identifier.
window() {
    for _ in $(seq 100); do
        local id
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1) || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        kill -0 "$app_pid" 2>/dev/null || fail "the guard ended while waiting for \"$1\""
        sleep 0.1
    done
    fail "no window \"$1\""
}
gone() {
    for _ in $(seq 100); do
        xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    fail "window \"$1\" stayed"
}
shot() {
    sleep 0.7  # a refresher pass or two
    "$build/bin/qvscreenshot" "$shots/$1.png" || fail "no screenshot $1"
}
# Taps the notification-area icon and picks the menu's item number N (1 = first).
menu() {
    xdotool mousemove --window "$tray" 20 20 click 1
    sleep 0.5
    for _ in $(seq "$1"); do xdotool key Down; done
    [ "${2:-}" = "shoot" ] && shot guard-menu
    xdotool key Return
}

tray=$(window QVGuard)
window "SentryWatch Notification" >/dev/null  # the start-up bubble: the first snapshot is done
sleep 0.3
shot guard-notification

menu 2 shoot
window SentryWatch >/dev/null
shot guard-main
xdotool key Escape
gone SentryWatch

menu 3
window "Device Information" >/dev/null
shot guard-device-information
xdotool key Escape
gone "Device Information"

menu 4
window "SentryWatch Settings" >/dev/null
shot guard-settings
xdotool key Escape
gone "SentryWatch Settings"

menu 5
window " SentryWatch " >/dev/null
shot guard-exit
xdotool key Return
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 3 ] || fail "the guard ended with status $status, not 3"
echo "smoke: every dialog opened; screenshots in $shots"
