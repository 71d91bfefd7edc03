#!/usr/bin/env bash
# Smoke test of the guard on a real X server (Xvfb): starts QVGuard.exe with the desktop back end
# on a fresh device, opens each dialog through the popup menu of its notification-area icon (the
# menu must open at the icon), puts a virus on the device (the icon turns to its alert look, the
# bubble and main dialog show it) and deletes it from the main dialog (the icon is calm again),
# takes a screenshot of each step, and ends the guard through the menu's Exit.
# Usage: smoke.sh BUILD_DIR SHOT_FOLDER [bare|tray] [SCALE]
#   bare: a bare X server: the stand-in icon in the corner, bubbles in a window of our own;
#   tray: a system tray (trayer) and a notification daemon (dunst) on a session bus of its own.
#   SCALE: Qt's scale factor (2: a high-density screen); screenshots get the suffix -2x.
set -euo pipefail
build=$1
shots=$2
mode=${3:-bare}
scale=${4:-1}
mkdir -p "$shots"
suffix=""
[ "$scale" = 1 ] || suffix="-${scale}x"
[ "$mode" = bare ] || suffix="$suffix-$mode"
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../platform/testing/xvfb.sh"
smoke_begin guard
start_xvfb "$((640 * scale))x$((480 * scale))x24"
export QT_SCALE_FACTOR=$scale

helpers=()
if [ "$mode" = tray ]; then
    for tool in trayer dunst dbus-daemon; do
        command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh installs it)"
    done
    dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus" 4>"$work/bus.pid"
    DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$work/bus")
    export DBUS_SESSION_BUS_ADDRESS
    helpers+=("$(cat "$work/bus.pid")")
    trayer --edge bottom --align right --widthtype request --height $((24 * scale)) \
        --SetDockType true --expand true >"$work/trayer.log" 2>&1 &
    helpers+=($!)
    dunst >"$work/dunst.log" 2>&1 &
    helpers+=($!)
fi
end_helpers() {
    for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap 'end_helpers; smoke_cleanup' EXIT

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
    value=1
    # No I/O bubbles: the virus bubble must not be replaced before its picture is taken.
    [ "$name" = NotifyOnIOOperations ] && value=0
    "$build/bin/qvreg" set "$key\\QVGuard" "$name" dword "$value"
done

# Waits until a window of that exact title (or, with --class, class) is on show; prints its id.
window() {
    local by=--name
    [ "$1" = --class ] && { by=--class; shift; }
    for _ in $(seq 150); do
        local id
        id=$(xdotool search --onlyvisible $by "^$1\$" 2>/dev/null | tail -1) || true
        [ -n "$id" ] && { echo "$id"; return 0; }
        [ -z "$app_pid" ] || kill -0 "$app_pid" 2>/dev/null || fail "the guard ended while waiting for \"$1\""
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
    "$build/bin/qvscreenshot" "$shots/$1$suffix.png" || fail "no screenshot $1"
}
# x y width height of a window, in screen pixels.
geometry() {
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^(X|Y|WIDTH|HEIGHT)=/ {printf "%s ", $2}'
}
# How many strongly red pixels the icon shows: its alert look has a red mark.
red_pixels() {
    "$build/bin/qvscreenshot" "$work/icon.png"
    /usr/bin/python3 - "$work/icon.png" $icon_box <<'PY'
import sys
from PIL import Image
image = Image.open(sys.argv[1]).convert("RGB")
x, y, w, h = (int(v) for v in sys.argv[2:6])
red = sum(1 for px in image.crop((x, y, x + w, y + h)).getdata()
          if px[0] > 170 and px[1] < 70 and px[2] < 70)
print(red)
PY
}
# Taps the notification-area icon, checks that the menu opened within 50 pixels of it, and picks
# the menu's item number N (1 = first).
menu() {
    read -r ix iy iw ih <<<"$icon_box"
    local cx=$((ix + iw / 2)) cy=$((iy + ih / 2))
    xdotool mousemove "$cx" "$cy" click "${3:-1}"
    local m
    m=$(window QVGuardMainMenu)
    read -r mx my mw mh <<<"$(geometry "$m")"
    # Distance from the icon's box to the menu's box, on each axis.
    local dx=0 dy=0
    [ "$mx" -gt $((ix + iw)) ] && dx=$((mx - ix - iw))
    [ $((mx + mw)) -lt "$ix" ] && dx=$((ix - mx - mw))
    [ "$my" -gt $((iy + ih)) ] && dy=$((my - iy - ih))
    [ $((my + mh)) -lt "$iy" ] && dy=$((iy - my - mh))
    [ "$dx" -le 50 ] && [ "$dy" -le 50 ] ||
        fail "the menu opened at $mx,$my ${mw}x$mh, $dx/$dy pixels from the icon at $icon_box"
    sleep 0.3
    for _ in $(seq "$1"); do xdotool key Down; done
    [ "${2:-}" = "shoot" ] && shot guard-menu
    xdotool key Return
}

if [ "$mode" = tray ]; then
    panel=$(window --class trayer)
fi
"$host_install/QVGuard.exe" >"$work/guard.out" 2>"$work/guard.err" &
app_pid=$!

if [ "$mode" = tray ]; then
    # The icon sits in the panel, which takes just its width.
    sleep 1
    icon_box=$(geometry "$panel")
    window --class Dunst >/dev/null  # the start-up bubble: the first snapshot is done
else
    icon_box=$(geometry "$(window QVGuard)")
    window "SentryWatch Notification" >/dev/null
fi
sleep 0.3
shot guard-notification
[ "$(red_pixels)" -lt 3 ] || fail "the icon shows an alert with nothing infected"

menu 2 shoot
window SentryWatch >/dev/null
shot guard-main
xdotool key Escape
gone SentryWatch

# The other button opens the menu too.
menu 3 "" 3
window "Device Information" >/dev/null
shot guard-device-information
xdotool key Escape
gone "Device Information"

menu 4
window "SentryWatch Settings" >/dev/null
shot guard-settings
xdotool key Escape
gone "SentryWatch Settings"

# A virus deep in the device: the bubble keeps its file name, the icon turns to its alert look
# and the main dialog opens by itself.
deep="$QV_DEVICE/fs/My Documents/Projects/Quarterly reports/2024/drafts/old"
mkdir -p "$deep"
# Written outside the device, then moved in whole: the guard sees one file.
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$work/eicar"
mv "$work/eicar" "$deep/eicar-test-file.com"
main=$(window SentryWatch)
shot guard-virus
for _ in $(seq 50); do [ "$(red_pixels)" -ge 3 ] && break; sleep 0.1; done
[ "$(red_pixels)" -ge 3 ] || fail "the icon shows no alert with a virus listed"
shot guard-main-infected

# Deleted from the main dialog: the list's first row, Delete, Yes.
# Without a window manager the keyboard's focus is set by hand.
xdotool windowfocus --sync "$main"
xdotool key Down Tab space
# The question, answered Yes (its default button); asked again while it stays, as the keyboard's
# focus without a window manager may reach it late.
question_box() {
    xdotool search --onlyvisible --name '^SentryWatch$' 2>/dev/null | grep -vx "$main" | tail -1 || true
}
for _ in $(seq 50); do [ -n "$(question_box)" ] && break; sleep 0.1; done
[ -n "$(question_box)" ] || fail "Delete Infected File asked nothing"
for _ in 1 2 3 4 5; do
    question=$(question_box)
    [ -n "$question" ] || break
    xdotool windowfocus --sync "$question"
    xdotool key Return
    sleep 1
done
for _ in $(seq 50); do [ ! -e "$deep/eicar-test-file.com" ] && break; sleep 0.1; done
[ ! -e "$deep/eicar-test-file.com" ] || fail "the infected file was not deleted"
for _ in $(seq 50); do [ "$(red_pixels)" -lt 3 ] && break; sleep 0.1; done
[ "$(red_pixels)" -lt 3 ] || {
    "$build/bin/qvscreenshot" "$shots/failed$suffix.png"
    fail "the icon still shows an alert with nothing infected (failed$suffix.png)"
}
# Each detection asks for the main dialog (the background scan may have found the file again
# before it went): closed until it stays closed.
for _ in 1 2 3; do
    for id in $(xdotool search --onlyvisible --name '^SentryWatch$' 2>/dev/null); do
        xdotool windowfocus --sync "$id"
        xdotool key Escape
    done
    sleep 1.5
done
gone SentryWatch

# The tooltip of the icon, for the pictures.
read -r ix iy iw ih <<<"$icon_box"
xdotool mousemove $((ix + iw / 2)) $((iy + ih / 2))
sleep 1.5
shot guard-tooltip
xdotool mousemove 10 10

menu 5
window SentryWatch >/dev/null
shot guard-exit
xdotool key Return
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 3 ] || fail "the guard ended with status $status, not 3"
echo "smoke ($mode, scale $scale): every dialog opened, the alert came and went; screenshots in $shots"
