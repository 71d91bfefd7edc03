#!/usr/bin/env bash
# Installs the built suite onto a device (QV_DEVICE, else the default device) as the platform's
# installer does with the suite's package (build/bin/qvinstall): the programs, libraries, virus
# database and user-interface script into \Program Files\Quorvantis Mobile Antivirus, the script
# host and browser stand-ins into \Windows, the registry entries, the libraries registered, the
# hooks of qvmsetup called around it. Safe to run again; the guard's settings are kept.
# Usage: scripts/install-device.sh [BUILD_DIR]     (removal: scripts/run.sh remove)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
export QV_DEVICE=${QV_DEVICE:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvantis}
export QV_UI=${QV_UI:-headless}
# Folders every handheld has, where the suite's programs put files for the user.
mkdir -p "$QV_DEVICE/fs/Temp" "$QV_DEVICE/fs/My Documents"
"$build/bin/qvinstall" install "$build" "$top/ui/QuorvantisMobile.vb"
# The entry in the desktop's menu, for the user's own device only: a test's or a script's device
# of its own gets none (scripts/desktop-entry.sh install adds one by hand).
if [ "$QV_DEVICE" = "${XDG_DATA_HOME:-$HOME/.local/share}/quorvantis" ]; then
    "$top/scripts/desktop-entry.sh" install
fi
