#!/usr/bin/env bash
# The interface's text search over a storage card, beside grep -rliF over the same folder: the
# whole command a user runs (script host start, scanner service start and connect, the search,
# the list), timed RUNS times in turns, minimum and median; and whether both found the same files.
#   bench/ui-search.sh [FOLDER] [TEXT] [RUNS]     (default /usr/share/doc, GNU, 7)
# The folder is copied first (symbolic links left out, as grep -r leaves them) and read once, so
# both read it from the page cache. Needs a built tree (scripts/build.sh).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
folder=${1:-/usr/share/doc}
word=${2:-GNU}
runs=${3:-7}
work=$(mktemp -d /tmp/qvuisearch-XXXXXX)
trap 'rm -rf "$work"' EXIT
export QV_DEVICE=$work/device QV_UI=headless
port=$(python3 -c '
import random, socket
for p in random.sample(range(5000, 10000), 200):
    try:
        socket.socket().bind(("127.0.0.1", p)); print(p); break
    except OSError: pass')
export QV_PORT=$port
"$top/scripts/install-device.sh" "$build" >/dev/null
card=$work/card
cp -a "$folder" "$card"
find "$card" -type l -delete
find "$card" -type f -print0 | xargs -0 cat >/dev/null
"$build/bin/qvcard" insert "Storage Card" "$card"
script='\Program Files\Quorvantis Mobile Antivirus\QuorvantisMobile.vb'
ui() { "$build/bin/pvbload" "$script" "--port=$port" search '\Storage Card' "$word"; }
ui >/dev/null 2>&1 || true  # the interface's first start prepares its folders
# Wall and processor milliseconds of a command (the service's processor time counts: the
# interface reaps it).
timed() {
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" || true
    read -r e u s <"$work/time"
    wall=$(awk -v e="$e" 'BEGIN { printf "%d", e * 1000 }')
    cpu=$(awk -v u="$u" -v s="$s" 'BEGIN { printf "%d", (u + s) * 1000 }')
}
ui_ms=() grep_ms=() ui_cpu=() grep_cpu=()
for _ in $(seq "$runs"); do
    timed sh -c "\"\$0\" \"\$1\" --port=$port search '\\Storage Card' \"\$2\" >'$work/ui.out' 2>/dev/null" \
        "$build/bin/pvbload" "$script" "$word"
    ui_ms+=("$wall") ui_cpu+=("$cpu")
    timed sh -c "cd '$card' && LC_ALL=C grep -rliF -- \"\$0\" . >'$work/grep.out'" "$word"
    grep_ms+=("$wall") grep_cpu+=("$cpu")
done
stats() { sort -n | awk '{ a[NR] = $1 } END { printf "min %d ms, median %d ms", a[1], a[int((NR + 1) / 2)] }'; }
cpus() { sort -n | awk '{ a[NR] = $1 } END { printf "processor min %d ms, median %d ms", a[1], a[int((NR + 1) / 2)] }'; }
sed -n 's/^\\Storage Card\\\(.*\): [0-9]* matches$/\1/p' "$work/ui.out" | tr '\\' / | sort >"$work/ui.list"
sed 's|^\./||' "$work/grep.out" | sort >"$work/grep.list"
same=$(cmp -s "$work/ui.list" "$work/grep.list" && echo same || echo DIFFERENT)
echo "search for \"$word\" over a card of $folder: $(find "$card" -type f | wc -l) files, $(wc -l <"$work/grep.list") hold it"
echo "pvbload ... search '\\Storage Card' $word: $(printf '%s\n' "${ui_ms[@]}" | stats); $(printf '%s\n' "${ui_cpu[@]}" | cpus) ($(wc -l <"$work/ui.list") files, $same)"
echo "grep -rliF $word: $(printf '%s\n' "${grep_ms[@]}" | stats); $(printf '%s\n' "${grep_cpu[@]}" | cpus)"
