#!/usr/bin/env bash
# The suite's entry in the desktop's application menu, for the host user: "Quorvantis Mobile
# Antivirus" opens the interface of a device through its loader, in a terminal window
# (Terminal=true), in ~/.local/share/applications (XDG_DATA_HOME). One entry per device, named
# after the device's folder. install-device.sh adds it for the default device; run.sh remove
# takes it away with the suite.
# Usage: scripts/desktop-entry.sh install|remove     (acts on QV_DEVICE, else the default device)
set -euo pipefail
data=${XDG_DATA_HOME:-$HOME/.local/share}
device=${QV_DEVICE:-$data/quorvantis}
apps=$data/applications
entry=$apps/quorvantis-$(printf '%s' "$device" | sha1sum | cut -c1-12).desktop
loader="$device/fs/Program Files/Quorvantis Mobile Antivirus/QVLoader.exe"

# One argument of Exec: quoted as the desktop entry format asks (\ " ` $ escaped inside double
# quotes), then written as a string value (its backslashes doubled), with % as %%.
exec_arg() {
    local s=$1
    s=${s//\\/\\\\}
    s=${s//\"/\\\"}
    s=${s//\`/\\\`}
    s=${s//\$/\\\$}
    s=${s//\\/\\\\}
    s=${s//%/%%}
    printf '"%s"' "$s"
}

case "${1:-}" in
    install)
        mkdir -p "$apps"
        {
            echo "[Desktop Entry]"
            echo "Type=Application"
            echo "Name=Quorvantis Mobile Antivirus"
            echo "Comment=Scan for viruses, quarantine, online update and system tools"
            echo "Exec=env $(exec_arg "QV_DEVICE=$device") $(exec_arg "$loader")"
            echo "Terminal=true"
            echo "Icon=security-high"
            echo "Categories=System;Security;"
        } >"$entry.tmp"
        mv "$entry.tmp" "$entry"
        echo "desktop entry: $entry"
        ;;
    remove)
        rm -f "$entry"
        ;;
    *)
        echo "usage: $0 install|remove" >&2
        exit 2
        ;;
esac
