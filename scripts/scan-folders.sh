#!/usr/bin/env bash
# Scans host folders on an installed device (QV_DEVICE): each folder goes in as a storage card
# ("Storage Card", "Storage Card2", ...) for the run and is ejected again afterwards.
# Usage: scripts/scan-folders.sh BUILD_DIR PORT DIR...
# Exit: 0 clean, 1 infected, 2 error.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$1
port=$2
shift 2
[ $# -gt 0 ] || { echo "scan: no folder given" >&2; exit 2; }
# Every folder is checked before anything is scanned.
dirs=()
for d in "$@"; do
    if [ ! -d "$d" ]; then
        echo "scan: no such folder: $d" >&2
        exit 2
    fi
    dirs+=("$(cd "$d" && pwd)")
done
qvcard="$build/bin/qvcard"
in_use=$("$qvcard" list | cut -f1) || exit 2
inserted=()
eject_all() {
    for name in "${inserted[@]}"; do "$qvcard" eject "$name" || true; done
}
trap eject_all EXIT
args=()
n=1
for d in "${dirs[@]}"; do
    # The handheld's numbering, skipping names the user's own cards hold.
    while :; do
        name="Storage Card"
        [ $n -gt 1 ] && name="Storage Card$n"
        n=$((n + 1))
        grep -qixF -- "$name" <<<"$in_use" || break
    done
    "$qvcard" insert --scan "$name" "$d" || exit 2
    inserted+=("$name")
    args+=("$name" "$d")
done
"$build/bin/pvbload" "$top/scripts/scan-folders.lua" "$port" "${args[@]}"
case $? in
    0) exit 0 ;;
    3) exit 1 ;;
    *) exit 2 ;;
esac
