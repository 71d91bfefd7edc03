#!/usr/bin/env bash
# Scans host folders and files on an installed device (QV_DEVICE): each folder goes in as a
# storage card ("Storage Card", "Storage Card2", ...) for the run and is ejected again afterwards;
# a file is scanned through the card of its folder. The interface's "scanhost" command names each
# infected file by its host path.
# Usage: scripts/scan-folders.sh BUILD_DIR PORT PATH...
# Exit: 0 clean, 1 infected, 2 error.
set -uo pipefail
build=$1
port=$2
shift 2
[ $# -gt 0 ] || { echo "scan: nothing to scan given" >&2; exit 2; }
install='\Program Files\Quorvantis Mobile Antivirus'

# The absolute form of a folder exactly as given, in $abs: $(...) would drop a name's trailing
# line breaks.
absolute() {
    abs=$(cd -- "$1" && pwd -P && printf x) || return 1
    abs=${abs%$'\n'x}
}

# Every path is checked before anything is scanned.
folders=()
files=()
for p in "$@"; do
    if [ -d "$p" ]; then
        absolute "$p" || exit 2
        folders+=("$abs")
        files+=("")
    elif [ -f "$p" ]; then
        dir=$(dirname -- "$p" && printf x)
        absolute "${dir%$'\n'x}" || exit 2
        folders+=("$abs")
        name=$(basename -- "$p" && printf x)
        files+=("${name%$'\n'x}")
    else
        printf 'scan: no such file or folder: %q\n' "$p" >&2
        exit 2
    fi
done
qvcard="$build/bin/qvcard"
inserted=()
eject_all() {
    for name in "${inserted[@]}"; do "$qvcard" eject "$name" || true; done
}
trap eject_all EXIT
targets=()
for i in "${!folders[@]}"; do
    # The handheld's numbering, skipping names the user's own cards hold.
    name=$("$qvcard" insert --scan --next "${folders[$i]}") || exit 2
    inserted+=("$name")
    if [ -n "${files[$i]}" ]; then
        targets+=("\\$name\\${files[$i]}")
    else
        targets+=("\\$name")
    fi
done
"$build/bin/pvbload" "$install\\QuorvantisMobile.vb" "--port=$port" scanhost "${targets[@]}"
