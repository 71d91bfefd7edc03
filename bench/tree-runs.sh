#!/usr/bin/env bash
# The virus or search scan of a tree on one thread and on the pool, in turns, RUNS times each:
# minimum and median of wall time and of processor time (the machine may be shared, so processor
# time is the steadier figure).
#   bench/tree-runs.sh BENCH DIR DATABASE [RUNS] [THREADS...]   (default 7 runs, threads 1 and 2)
# BENCH is an engine_scan_bench; DIR/fs holds the tree and DATABASE is its device path there.
# QV_SEARCH=TEXT runs the search for TEXT (letter case ignored) instead of the virus scan.
set -euo pipefail
bench=$1 dir=$2 db=$3
runs=${4:-7}
shift $(($# < 4 ? $# : 4))
threads=("${@:-1}")
[ $# -gt 0 ] || threads=(1 2)
declare -A wall cpu
for _ in $(seq "$runs"); do
    for t in "${threads[@]}"; do
        if [ -n "${QV_SEARCH:-}" ]; then
            line=$("$bench" --search "$dir" "$QV_SEARCH" --ignore-case --threads "$t" 2>&1 >/dev/null)
        else
            line=$("$bench" --tree "$dir" "$db" --threads "$t" 2>&1 >/dev/null)
        fi
        wall[$t]+="$(sed -n 's/.*, \([0-9.]*\) s, cpu .*/\1/p' <<<"$line") "
        cpu[$t]+="$(sed -n 's/.*, cpu \([0-9.]*\) s$/\1/p' <<<"$line") "
    done
done
stats() { tr ' ' '\n' | grep . | sort -n | awk '{ a[NR] = $1 } END { printf "%.2f / %.2f / %.2f", a[1], a[int((NR + 1) / 2)], a[NR] }'; }
printf "%-8s %-24s %s\n" threads "wall min/median/max s" "cpu min/median/max s"
for t in "${threads[@]}"; do
    printf "%-8s %-24s %s\n" "$t" "$(stats <<<"${wall[$t]}")" "$(stats <<<"${cpu[$t]}")"
done
