#!/usr/bin/env bash
# The pictures that QVConfig writes, opened by a real image decoder: a temporary device, the
# library registered, a script that calls Initialize, then PIL over the images folder.
# Usage: pictures_decode_test.sh BUILD_DIR PYTHON3 SOURCE_DIR
set -euo pipefail
build=$1 python=$2 source=$3
device=$(mktemp -d)
trap 'rm -rf "$device"' EXIT
export QV_DEVICE=$device QV_UI=headless QV_UI_JOURNAL=$device/journal
"$build/bin/qvregsvr" "$build/lib/QVEnvMon.so" >/dev/null
"$build/bin/qvreg" set 'HKCU\Software\Quorvantis Corp.\Mobile Antivirus' InstallDir sz '\Suite'
mkdir -p "$device/fs/Suite"
cat >"$device/init.lua" <<'LUA'
local c = CreateObject("QVEnvMon.QVConfig")
c:Initialize()
print(c.ImagesPath)
LUA
images=$("$build/bin/pvbload" "$device/init.lua")
[ "$images" = '\Suite\_qvpics_' ] || { echo "images path: $images" >&2; exit 1; }
"$python" "$source/envmon/tests/check_pictures.py" "$device/fs/Suite/_qvpics_" "$source/docs/pictures"
