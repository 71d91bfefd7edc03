#!/usr/bin/env bash
# The desktop entry that opens the loader of a device in a terminal: written for the host user,
# its command line leads to that device's loader whatever the device's folder is called, and
# removal takes it away. Usage: desktop_entry.sh SOURCE_DIR
set -euo pipefail
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "desktop entry: $*" >&2; exit 1; }
export XDG_DATA_HOME=$work/data

# Device folders with blanks and the characters the entry format quotes.
for device in "$work/plain" "$work/with blanks" "$work/odd \"q\" \$HOME \\ \`x\` 100%"; do
    export QV_DEVICE=$device
    "$top/scripts/desktop-entry.sh" install >/dev/null
    entries=("$XDG_DATA_HOME"/applications/*.desktop)
    [ ${#entries[@]} -eq 1 ] || fail "expected one entry, found ${#entries[@]}"
    entry=${entries[0]}
    grep -qx 'Terminal=true' "$entry" || fail "no Terminal=true in $entry"
    grep -qx 'Type=Application' "$entry" || fail "no Type=Application in $entry"
    grep -qx 'Name=Quorvantis Mobile Antivirus' "$entry" || fail "no name in $entry"
    # The command as a launcher reads it: the string's escapes, then %% and the quoting.
    exec_line=$(sed -n 's/^Exec=//p' "$entry")
    exec_line=${exec_line//\\\\/\\}
    exec_line=${exec_line//%%/%}
    eval "set -- $exec_line"
    [ "$1" = env ] || fail "the command is $1, not env"
    [ "$2" = "QV_DEVICE=$device" ] || fail "the device reads [$2]"
    [ "$3" = "$device/fs/Program Files/Quorvantis Mobile Antivirus/QVLoader.exe" ] ||
        fail "the program reads [$3]"
    [ $# -eq 3 ] || fail "$# arguments"
    "$top/scripts/desktop-entry.sh" remove
    [ ! -e "$entry" ] || fail "removal left $entry"
done
echo "desktop entry: written, read back and removed"
