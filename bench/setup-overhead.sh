#!/usr/bin/env bash
# What `scripts/run.sh scan DIR` costs beyond the scan itself, with everything built and
# installed: the median of N runs of run.sh against the median of N runs of the scan alone
# (scripts/scan-folders.sh, what run.sh hands over to), on a temporary device and a 10-file folder.
# --reinstall touches an installed file before each run, so that every run installs in full, as
# every run did before installations were compared.
# Usage: bench/setup-overhead.sh [--reinstall] [RUNS]   (default 10)
set -euo pipefail
. "$(dirname "$0")/common.sh"
reinstall=0
[ "${1:-}" = --reinstall ] && { reinstall=1; shift; }
runs=${1:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QV_DEVICE=$work/device QV_UI=headless
folder=$work/folder
mkdir -p "$folder"
for i in $(seq 10); do head -c $((i * 1000)) /dev/urandom >"$folder/file$i.bin"; done
# A free port below 10000, as the suite's ports are.
port=$(free_port)
export QV_PORT=$port
"$top/scripts/run.sh" scan "$folder" >/dev/null 2>"$work/first.err" || { cat "$work/first.err" >&2; exit 1; }  # installs once

ms() { echo $(($(date +%s%N) / 1000000)); }
whole=() scan=()
for _ in $(seq "$runs"); do
    if [ $reinstall = 1 ]; then
        touch "$QV_DEVICE/fs/Program Files/Quorvantis Mobile Antivirus/QuorvantisMobile.vb"
    fi
    t0=$(ms)
    "$top/scripts/run.sh" scan "$folder" >/dev/null 2>&1 || true
    t1=$(ms)
    "$top/scripts/scan-folders.sh" "$top/build" "$port" "$folder" >/dev/null 2>&1 || true
    t2=$(ms)
    whole+=($((t1 - t0)))
    scan+=($((t2 - t1)))
done
w=$(printf '%s\n' "${whole[@]}" | median)
s=$(printf '%s\n' "${scan[@]}" | median)
echo "run.sh scan of 10 files: median ${w} ms; the scan alone: median ${s} ms; set-up: $((${w%.*} - ${s%.*})) ms ($runs runs)"
