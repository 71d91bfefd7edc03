#!/usr/bin/env bash
# Idle processor time of the guard with background scanning on, over a device of 5 998 files that
# do not change: each build given is installed on a fresh temporary device, its guard started
# headless, and its processor time read from /proc over a period once its first background round
# is done (WARMUP seconds, default 330: 5 998 files at the round's 50 ms each, and a margin).
# FILE_KB=N gives each file N KB (default: one short line), so that a read costs what it does.
# Usage: [WARMUP=S] [FILE_KB=N] bench/guard-idle.sh [SECONDS] BUILD_DIR...    (e.g. /work/main/build build)
set -euo pipefail
. "$(dirname "$0")/common.sh"
seconds=30
if [[ ${1:-} =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
[ $# -gt 0 ] || { echo "usage: bench/guard-idle.sh [SECONDS] BUILD_DIR..." >&2; exit 2; }
ticks=$(getconf CLK_TCK)

printf '%-40s %8s %8s %10s %12s\n' build "file KB" warmup seconds "% of a core"
for build in "$@"; do
    build=$(cd "$build" && pwd)
    dev=$(mktemp -d /tmp/qv-guard-idle.XXXXXX)
    export QV_DEVICE=$dev QV_UI=headless QV_UI_JOURNAL=$dev/journal.jsonl
    "$top/scripts/install-device.sh" "$build" >/dev/null 2>&1
    reg=$build/bin/qvreg
    key='HKCU\Software\Quorvantis Corp.\Mobile Antivirus\QVGuard'
    "$reg" set "$key" BackgroundScanning dword 1
    "$reg" set "$key" NotifyOnIOOperations dword 1
    "$reg" set "$key" LogIOOperations dword 1
    existing=$(find "$dev/fs" -type f | wc -l)
    filler=$(head -c "$((${FILE_KB:-0} * 1024))" /dev/zero | tr '\0' 'q')
    for ((i = 0; existing < 5998; i++, existing++)); do
        d="$dev/fs/data/d$((i / 100))"
        [ $((i % 100)) -eq 0 ] && mkdir -p "$d"
        printf 'file %d of the idle benchmark\n%s' "$i" "$filler" >"$d/f$i.txt"
    done
    # Old enough that no verdict is held back as freshly changed.
    find "$dev/fs/data" -type f -exec touch -d '2 hours ago' {} +
    "$dev/fs/Program Files/Quorvantis Mobile Antivirus/QVGuard.exe" 2>"$dev/suite.log" &
    pid=$!
    log="$dev/fs/Program Files/Quorvantis Mobile Antivirus/SWInfoIO.log"
    for _ in $(seq 600); do [ -e "$log" ] && break; sleep 0.1; done
    sleep "${WARMUP:-330}"
    before=$(cpu_ticks "$pid")
    sleep "$seconds"
    after=$(cpu_ticks "$pid")
    kill -0 "$pid" 2>/dev/null || { echo "$build: the guard ended (see $dev/suite.log)" >&2; exit 1; }
    "$build/bin/qvobj" set '@QVGuardStarted@' >/dev/null || kill "$pid"
    wait "$pid" 2>/dev/null || true
    awk -v b="$build" -v w="${WARMUP:-330}" -v s="$seconds" -v t="$((after - before))" \
        -v hz="$ticks" -v kb="${FILE_KB:-0}" \
        'BEGIN { printf "%-40s %8d %8d %10d %12.2f\n", b, kb, w, s, 100 * t / hz / s }'
    rm -rf "$dev"
done
