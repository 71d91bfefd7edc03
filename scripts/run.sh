#!/usr/bin/env bash
# Sets up the suite on a device (QV_DEVICE, else the default device) and starts it as a user does:
# through QVLoader, which starts the user-interface script in this terminal and the real-time
# guard in the background. Outside a terminal, or with "scan", it runs the interface's one-shot
# scan of the whole device instead. "scan DIR..." scans host folders, each inserted as a storage
# card for the run: lines "HOSTPATH: VIRUSNAME FOUND" and a summary; exit 0 clean, 1 infected,
# 2 error (the port is QV_PORT, else 3333). "remove" takes the suite off the device again.
# Usage: scripts/run.sh [scan [PORT] | scan DIR... | remove]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# scan DIR...: every folder is checked before the set-up, so that a missing one costs nothing.
if [ "${1:-}" = scan ] && [ $# -gt 1 ] && ! [[ $2 =~ ^[0-9]+$ && $# -eq 2 ]]; then
    shift
    for d in "$@"; do [ -d "$d" ] || { echo "scan: no such folder: $d" >&2; exit 2; }; done
    folders=("$@")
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

if [ -n "${folders+x}" ]; then
    "$top/scripts/install-device.sh" "$build"
    exec 1>&3 3>&-
    exec "$top/scripts/scan-folders.sh" "$build" "${QV_PORT:-3333}" "${folders[@]}"
fi
if [ "${1:-}" = remove ]; then
    exec "$build/bin/qvinstall" remove "$build"
fi
"$top/scripts/install-device.sh" "$build"
install_dir='\Program Files\Quorvantis Mobile Antivirus'
host_install="$device/fs/Program Files/Quorvantis Mobile Antivirus"

if [ "${1:-}" = scan ] || ! [ -t 0 ] || ! [ -t 1 ]; then
    exec "$build/bin/pvbload" "$install_dir\\QuorvantisMobile.vb" scan '\' "--port=${2:-3333}"
fi

# The interface runs in this terminal for as long as it holds its shared instance block; the
# loader itself ends at once. What the background guard says goes to a log, not over the
# interface.
"$host_install/QVLoader.exe" 2>>"$device/suite.log"
holds_block() { "$build/bin/qvobj" list | awk -F"\t" '$1 == "QVShrData" { f = 1 } END { exit !f }'; }
for _ in $(seq 100); do holds_block && break; sleep 0.1; done
while holds_block; do sleep 0.2; done
echo "The guard goes on in the background; its messages: $device/suite.log, $QV_UI_JOURNAL"
