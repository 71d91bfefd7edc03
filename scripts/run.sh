#!/usr/bin/env bash
# Sets up the suite on a device (QV_DEVICE, else the default device) and runs its main job: a
# virus scan of the whole device through the scanner service, driven by a script.
# Usage: scripts/run.sh [PORT]
#        scripts/run.sh scan DIR...   scan host folders (as storage cards); exit 0 clean, 1 infected,
#                                     2 error; the port is QV_PORT, else 3333
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# --- scan DIR...: checked before the set-up, so that a missing folder costs nothing.
if [ "${1:-}" = scan ]; then
    shift
    [ $# -gt 0 ] || { echo "usage: scripts/run.sh scan DIR..." >&2; exit 2; }
    for d in "$@"; do [ -d "$d" ] || { echo "scan: no such folder: $d" >&2; exit 2; }; done
    scan=("$@")
    exec 3>&1 1>&2  # the set-up's words stay out of the scan's report
fi
# --- end of scan
"$top/scripts/deps.sh"
"$top/scripts/build.sh" release
"$top/scripts/install-device.sh" "$top/build"
device=${QV_DEVICE:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvantis}
export QV_DEVICE=$device
export QV_UI=${QV_UI:-headless}
# --- scan DIR...
if [ -n "${scan+x}" ]; then
    exec 1>&3 3>&-
    exec "$top/scripts/scan-folders.sh" "$top/build" "${QV_PORT:-3333}" "${scan[@]}"
fi
# --- end of scan
"$top/build/bin/pvbload" "$top/scripts/scan-device.lua" "${1:-3333}"
