#!/usr/bin/env bash
# Sets up the suite on a device (QV_DEVICE, else the default device) and runs its main job.
# Until the suite's programs can run on their own, this builds everything and lists what it built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" release
echo "Built programs (build/bin):"
ls -1 "$top/build/bin" 2>/dev/null | sed 's/^/  /'
echo "Built libraries (build/lib):"
ls -1 "$top/build/lib" 2>/dev/null | sed 's/^/  /'
echo "Device: ${QV_DEVICE:-${XDG_DATA_HOME:-$HOME/.local/share}/quorvantis}"
