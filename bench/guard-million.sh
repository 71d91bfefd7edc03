#!/usr/bin/env bash
# `run.sh guard` over a generated tree of FILES files (default 1 000 000; empty, one in ten a short
# line) in FILES/20 folders, on a fresh temporary device: the guard's peak memory, its first pass
# against `find TREE -printf '%s %T@\n'` over the same tree, how soon a new file is in the I/O log
# (median of SAMPLES, default 25), and its idle processor time over IDLE_SECONDS (default 60) while
# nothing changes. `inotifywait -m -r` on the same tree is the baseline for memory and set-up time.
# The tree and the device lie in $TMPDIR (else /work/tmp-bench) and are removed afterwards.
# The kernel's watch limit (fs.inotify.max_user_watches) must hold the folders of the tree twice
# over for the run as given (the baseline and the guard watch one after the other).
# TREE=DIR takes a tree made by an earlier run (MAKE_TREE_ONLY=1 makes one and stops), kept.
# Usage: [FILES=N] [SAMPLES=N] [IDLE_SECONDS=N] [TREE=DIR] bench/guard-million.sh BUILD_DIR
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 1 ] || { echo "usage: bench/guard-million.sh BUILD_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
files=${FILES:-1000000}
folders=$((files / 20))
samples=${SAMPLES:-25}
seconds=${IDLE_SECONDS:-60}
base=${TMPDIR:-/work/tmp-bench}
mkdir -p "$base"
work=$(mktemp -d "$base/guard-million.XXXXXX")
guard_pid=
cleanup() {
    [ -n "$guard_pid" ] && kill "$guard_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
tree=${TREE:-$work/tree}
export QV_DEVICE=$work/device QV_UI=headless QV_UI_JOURNAL=$work/device/journal.jsonl
ticks=$(getconf CLK_TCK)
now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
hwm_mb() { awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
rss_mb() { awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }

echo "watch limit: $(cat /proc/sys/fs/inotify/max_user_watches), folders: $folders"
if [ -n "${TREE:-}" ] && [ -d "$TREE" ] && [ -z "${MAKE_TREE_ONLY:-}" ]; then
    files=$(find "$tree" -type f | wc -l)
    folders=$(find "$tree" -mindepth 2 -type d | wc -l)
    echo "tree: $files files in $folders folders (given)"
else
t0=$(now)
python3 - "$tree" "$files" "$folders" <<'PY'
import os, sys
tree, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = files // folders
for d in range(folders):
    # Two levels, as a home folder has them: 250 folders of folders.
    folder = os.path.join(tree, "g%03d" % (d % 250), "d%05d" % d)
    os.makedirs(folder, exist_ok=True)
    for f in range(per):
        with open(os.path.join(folder, "file-%02d.txt" % f), "w") as out:
            if f % 10 == 0:
                out.write("a short line of a small file\n")
PY
# Old enough that no clean verdict is held back as freshly changed.
touch -d '2 hours ago' "$work/stamp"
find "$tree" -type f -exec touch -r "$work/stamp" {} +
echo "tree: $files files in $folders folders, made in $(elapsed "$t0" "$(now)") s"
[ -z "${MAKE_TREE_ONLY:-}" ] || exit 0
fi

find "$tree" -printf '%s %T@\n' >/dev/null  # the cache warm for both
t0=$(now)
find "$tree" -printf '%s %T@\n' >/dev/null
find_s=$(elapsed "$t0" "$(now)")

# The baseline: inotifywait's watches on every folder.
t0=$(now)
inotifywait -m -r -q -e create,delete,modify,moved_to,moved_from "$tree" >/dev/null \
    2>"$work/inotifywait.err" &
iw_pid=$!
iw_ready=""
for _ in $(seq 6000); do
    if ! kill -0 "$iw_pid" 2>/dev/null; then break; fi
    # Its watches are all placed once it sleeps in its read.
    if [ "$(awk '{ print $3 }' "/proc/$iw_pid/stat")" = S ] &&
        grep -q inotify "/proc/$iw_pid/fdinfo/3" 2>/dev/null &&
        [ "$(grep -c '^inotify' "/proc/$iw_pid/fdinfo/3")" -ge "$folders" ]; then
        iw_ready=$(elapsed "$t0" "$(now)")
        break
    fi
    sleep 0.05
done
iw_mb=$(hwm_mb "$iw_pid" 2>/dev/null || echo "?")
kill "$iw_pid" 2>/dev/null || true
wait "$iw_pid" 2>/dev/null || true
[ -n "$iw_ready" ] || { echo "inotifywait did not set up: $(cat "$work/inotifywait.err")" >&2; iw_ready="?"; }

# The suite on the device, then the guard over the tree as a user starts it.
"$top/scripts/install-device.sh" "$build" >/dev/null 2>&1
reg=$build/bin/qvreg
key='HKCU\Software\Quorvantis Corp.\Mobile Antivirus\QVGuard'
"$reg" set "$key" BackgroundScanning dword 1
"$reg" set "$key" NotifyOnIOOperations dword 0
"$reg" set "$key" LogIOOperations dword 1
t0=$(now)
"$top/scripts/guard-folders.sh" "$build" guard "$tree" | tee "$work/guard.out"
guard_s=$(elapsed "$t0" "$(now)")
guard_pid=$(pgrep -f -- "$QV_DEVICE/fs/Program Files/Quorvantis Mobile Antivirus/QVGuard.exe" | head -n 1)
[ -n "$guard_pid" ] || { echo "the guard is not running; it said:" >&2; cat "$QV_DEVICE/suite.log" >&2; exit 1; }
first_s=$(sed -n 's/.*first pass \([0-9.]*\) s.*/\1/p' "$work/guard.out")
mb_after_pass=$(hwm_mb "$guard_pid")

# A new file in a folder of the tree, then the I/O log's length polled until it grows.
log="$QV_DEVICE/fs/Program Files/Quorvantis Mobile Antivirus/SWInfoIO.log"
sleep 5
latencies=$(python3 - "$tree" "$log" "$samples" "$folders" <<'PY'
import os, sys, time
tree, log, samples, folders = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
out = []
made = []  # names of this run alone: a file that already exists would be a change, not a new one
for i in range(samples):
    d = (i * 7919) % folders
    folder = os.path.join(tree, "g%03d" % (d % 250), "d%05d" % d)
    before = os.stat(log).st_size if os.path.exists(log) else 0
    t0 = time.monotonic()
    made.append(os.path.join(folder, "new-%d-%d.txt" % (os.getpid(), i)))
    with open(made[-1], "w") as f:
        f.write("new\n")
    while True:
        size = os.stat(log).st_size if os.path.exists(log) else 0
        if size > before:
            break
        if time.monotonic() - t0 > 10:
            break
        time.sleep(0.0002)
    out.append((time.monotonic() - t0) * 1000)
    time.sleep(0.5)
for path in made:  # a given tree stays as it was
    os.remove(path)
print(" ".join("%.2f" % v for v in out))
PY
)
median_ms=$(tr ' ' '\n' <<<"$latencies" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')

sleep 5
before=$(cpu_ticks "$guard_pid")
sleep "$seconds"
after=$(cpu_ticks "$guard_pid")
idle_pct=$(awk -v t="$((after - before))" -v hz="$ticks" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }')
peak_mb=$(hwm_mb "$guard_pid")
now_mb=$(rss_mb "$guard_pid")
"$top/scripts/guard-folders.sh" "$build" stop >/dev/null
guard_pid=

cat <<TABLE

| measure | guard | baseline |
|---|---|---|
| files / folders | $files / $folders | |
| \`find TREE -printf '%s %T@\\n'\` (warm) | | $find_s s |
| first pass (walk, sort, duplicates) | $first_s s ($(awk -v a="$first_s" -v b="$find_s" 'BEGIN { printf "%.1f", a / b }')x find) | |
| \`run.sh guard\` until watching (count, 2.5 s start delay, pass) | $guard_s s | |
| set-up of watches | (in the first pass) | inotifywait -m -r: $iw_ready s |
| peak memory after first pass | $mb_after_pass MB | inotifywait: $iw_mb MB |
| peak memory at the end / resident | $peak_mb MB / $now_mb MB | |
| new file in the I/O log, median of $samples | $median_ms ms | |
| idle, $seconds s, background scanning on | $idle_pct % of a core | |

latencies (ms): $latencies
TABLE
