#!/usr/bin/env bash
# Short runs of the services' benchmarks side by side with what a user would pick instead:
# a scan through the service beside the engine alone and cat (the read limit); counters round
# trips, a burst of clients and the service's connection bounds; an infected list of 10 and 1024
# entries through Commander's client; the guard (with the kernel's change notifications, and
# polling as before them) beside inotifywait.
# Installs inotify-tools for that comparison (a benchmark baseline, not a need of the suite).
# Usage: scripts/bench.sh [files] [megabytes] [guard-trials]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
files=${1:-3000}
mb=${2:-400}
trials=${3:-20}
if ! command -v inotifywait >/dev/null 2>&1; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    export DEBIAN_FRONTEND=noninteractive
    if ! $sudo_cmd apt-get install -y inotify-tools; then
        $sudo_cmd apt-get update
        $sudo_cmd apt-get install -y inotify-tools
    fi
fi
"$top/scripts/build.sh" release >/dev/null
b="$top/build/bench"
echo "== scan: service vs engine alone vs cat"
"$b/engine_scan_bench" --files "$files" --mb "$mb" --sizes 16 --service
echo "== counters round trips, a burst of clients, the connection bounds"
"$b/scanner_bench" 200 3
echo "== infected list through Commander's client"
"$b/commander_list_bench" 10 1024
echo "== guard (notifications, then polling) vs inotifywait"
"$b/guard_latency_bench" "$trials"
