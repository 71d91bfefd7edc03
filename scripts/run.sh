#!/usr/bin/env bash
# Sets up the suite on a device (QV_DEVICE, else the default device) and runs its main job: a
# virus scan of the whole device through the scanner service, driven by a script.
# Usage: scripts/run.sh [PORT]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" release
"$top/scripts/install-device.sh" "$top/build"
device=${QV_DEVICE:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvantis}
export QV_DEVICE=$device
export QV_UI=${QV_UI:-headless}
"$top/build/bin/pvbload" "$top/scripts/scan-device.lua" "${1:-3333}"
