#!/usr/bin/env bash
# Sets up the suite on a device (QV_DEVICE, else the default device) and starts it as a user does:
# through QVLoader, which starts the user-interface script in this terminal and the real-time
# guard in the background. Outside a terminal, or with "scan", it runs the interface's one-shot
# scan of the whole device instead. "scan PATH..." scans host folders and files, each folder
# inserted as a storage card for the run: lines "HOSTPATH: VIRUSNAME FOUND" and a summary.
# "guard DIR..." guards host folders in the background (each a storage card until "unguard DIR..."),
# "stop" ends the background guard. "remove" takes the suite off the device again. The scanner's
# port is QV_PORT, else 3333.
# Exit: 0 clean, 1 infected, 2 error.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() {
    cat <<'TEXT'
Usage: scripts/run.sh                 set up the suite and start it (menus in a terminal)
       scripts/run.sh scan            set up, then scan the whole device
       scripts/run.sh scan PATH...    set up, then scan host folders and files
       scripts/run.sh guard DIR...    set up, then guard host folders in the background
       scripts/run.sh unguard DIR...  stop guarding host folders
       scripts/run.sh stop            end the background guard
       scripts/run.sh remove          take the suite off the device
       scripts/run.sh --help          this text
The device is QV_DEVICE (else ~/.local/share/quorvantis); the scanner's port is QV_PORT (else 3333).
Exit status: 0 clean, 1 infected files found, 2 error.
TEXT
}
case "${1:-}" in
    -h | --help | help) usage; exit 0 ;;
    "" | scan | remove | guard | unguard | stop) ;;
    *) echo "run.sh: unknown command: $1" >&2; usage >&2; exit 2 ;;
esac
port=${QV_PORT:-3333}
[[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 9999 ] ||
    { echo "run.sh: QV_PORT must be a number from 1 to 9999" >&2; exit 2; }
# A failed set-up is an error (2), never taken for "infected" (1).
trap 'echo "run.sh: the set-up failed" >&2; exit 2' ERR
# scan PATH...: every path is checked before the set-up, so that a missing one costs nothing.
if [ "${1:-}" = scan ] && [ $# -gt 1 ]; then
    shift
    for p in "$@"; do
        [ -e "$p" ] || { printf 'scan: no such file or folder: %q\n' "$p" >&2; exit 2; }
    done
    paths=("$@")
    exec 3>&1 1>&2 # the set-up's words stay out of the scan's report
fi
build=$top/build
device=${QV_DEVICE:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvantis}
export QV_DEVICE=$device
export QV_UI=${QV_UI:-headless}
# Message boxes and notifications of the programs the loader starts, when headless.
export QV_UI_JOURNAL=${QV_UI_JOURNAL:-$device/journal.jsonl}
"$top/scripts/deps.sh"
"$top/scripts/build.sh" release

if [ -n "${paths+x}" ]; then
    "$top/scripts/install-device.sh" "$build"
    trap - ERR
    exec 1>&3 3>&-
    exec "$top/scripts/scan-folders.sh" "$build" "$port" "${paths[@]}"
fi
if [ "${1:-}" = remove ]; then
    trap - ERR
    "$top/scripts/desktop-entry.sh" remove
    exec "$build/bin/qvinstall" remove "$build"
fi
"$top/scripts/install-device.sh" "$build"
trap - ERR
case "${1:-}" in
    guard | unguard | stop) exec "$top/scripts/guard-folders.sh" "$build" "$@" ;;
esac
install_dir='\Program Files\Quorvantis Mobile Antivirus'
host_install="$device/fs/Program Files/Quorvantis Mobile Antivirus"

if [ "${1:-}" = scan ] || ! [ -t 0 ] || ! [ -t 1 ]; then
    exec "$build/bin/pvbload" "$install_dir\\QuorvantisMobile.vb" "--port=$port" scan '\'
fi

# The interface runs in this terminal for as long as it holds its shared instance block; the
# loader itself ends at once. What the background guard says goes to a log, not over the
# interface.
export QV_PORT=$port
"$host_install/QVLoader.exe" 2>>"$device/suite.log"
holds_block() { "$build/bin/qvobj" list | awk -F"\t" '$1 == "QVShrData" { f = 1 } END { exit !f }'; }
for _ in $(seq 100); do holds_block && break; sleep 0.1; done
while holds_block; do sleep 0.2; done
echo "The guard goes on in the background; its messages: $device/suite.log, $QV_UI_JOURNAL"
