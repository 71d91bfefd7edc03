#!/usr/bin/env bash
# The archive step beside what a user would pick instead, in one run: archives made from a copy of
# /usr/share/doc (zip, tar.gz, tar.xz, with the test virus planted as the last member) scanned by
# the scanner service's engine with archives on, by clamscan with archives on and only that one
# signature, and by unzip -p / zcat / xzcat piped to grep -F for it. Each run QV_ARCHIVE_RUNS
# times (3 by default; clamscan, ten times slower, QV_ARCHIVE_CLAMSCAN_RUNS times, 1 by default):
# the least and the median seconds, the median processor seconds (user and
# system, every thread and process of the run), MB/s of archive at the median, the largest peak
# memory (GNU time's maximum resident size) and whether each found the virus.
#
#   bench/archives.sh          (compare.sh runs it last)
#   QV_ARCHIVE_CORPUS=DIR bench/archives.sh   keeps the archives in DIR and reuses them next time
#
# Installs clamav and time itself when missing (benchmark baselines, not build dependencies).
set -euo pipefail
. "$(dirname "$0")/common.sh"
need_packages clamav time zip unzip xz-utils
build_bench_targets archive_scan_bench qvvirusdb
bench="$build/bench/archive_scan_bench"

runs=${QV_ARCHIVE_RUNS:-3}
clamscan_runs=${QV_ARCHIVE_CLAMSCAN_RUNS:-1}
work=$(mktemp -d /tmp/qvarchives-XXXXXX)
trap 'rm -rf "$work"' EXIT
corpus=${QV_ARCHIVE_CORPUS:-$work}
mkdir -p "$corpus"
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
src="$corpus/doc"
dev="$corpus/dev"
if ! [ -f "$corpus/done" ]; then
    rm -rf "$src" "$dev"
    cp -a /usr/share/doc "$src"
    find "$src" -type l -delete
    mkdir -p "$src/zzzz"
    # Behind text that packs well, so that every archive holds the virus compressed: a small file
    # alone is stored as it is in a zip, and its raw bytes would be found without unpacking.
    { for i in $(seq 1 200); do echo "line $i of some text that compresses"; done; printf '%s' "$eicar"; } \
        >"$src/zzzz/eicar.com"
    mkdir -p "$dev/fs/zip" "$dev/fs/gz" "$dev/fs/xz"
    # Sorted, so the virus is the last member everywhere and every tool reads the whole archive.
    (cd "$corpus" && find doc -type f | LC_ALL=C sort | zip -q -X -@ "$dev/fs/zip/doc.zip")
    tar -C "$corpus" --sort=name -czf "$dev/fs/gz/doc.tar.gz" doc
    tar -C "$corpus" --sort=name -cJf "$dev/fs/xz/doc.tar.xz" doc
    touch "$corpus/done"
fi
cp "$build/bin/QVVirusDB.dat" "$dev/fs/QVVirusDB.dat"
printf 'EICAR-Test-File:0:*:%s\n' "$(printf '%s' "$eicar" | xxd -p | tr -d '\n')" >"$work/eicar.ndb"
unpacked_mb=$(du -sb "$src" | awk '{printf "%.1f", $1 / 1e6}')
echo "corpus: a copy of /usr/share/doc, $unpacked_mb MB in $(find "$src" -type f | wc -l) files;" \
    "$runs runs of each ($clamscan_runs of clamscan)"

# Runs the command N times (measure N COMMAND...); seconds (median), fastest, cpu (median) and
# peak (largest), with the last run's output left in $work/out.
measure() {
    local n=$1
    shift
    : >"$work/times"
    for _ in $(seq 1 "$n"); do
        /usr/bin/time -f "%e %U %S %M" -o "$work/time" timeout "${QV_TOOL_TIMEOUT:-900}" "$@" \
            >"$work/out" 2>"$work/err" || true
        tail -n 1 "$work/time" >>"$work/times"
    done
    local mid=$(((n + 1) / 2))
    fastest=$(cut -d' ' -f1 "$work/times" | sort -g | head -n 1)
    seconds=$(cut -d' ' -f1 "$work/times" | sort -g | sed -n "${mid}p")
    cpu=$(awk '{ printf "%.2f\n", $2 + $3 }' "$work/times" | sort -g | sed -n "${mid}p")
    peak=$(cut -d' ' -f4 "$work/times" | sort -g | tail -n 1 | awk '{ printf "%.0f", $1 / 1024 }')
}
printf "%-8s %-26s %8s %8s %8s %8s %8s  %s\n" archive run median fastest cpu MB/s peak_MB found
for kind in zip gz xz; do
    file=$(ls "$dev/fs/$kind")
    path="$dev/fs/$kind/$file"
    size_mb=$(stat -c %s "$path" | awk '{printf "%.1f", $1 / 1e6}')
    cat "$path" >/dev/null
    row() { printf "%-8s %-26s %8.2f %8.2f %8.2f %8s %8s  %s\n" "$kind" "$1" "$seconds" "$fastest" \
        "$cpu" "$(awk -v m="$size_mb" -v s="$seconds" 'BEGIN { if (s <= 0) s = 0.001; printf "%.1f", m / s }')" \
        "$peak" "$2"; }

    measure "$runs" "$bench" "$dev" '\QVVirusDB.dat' "\\$kind"
    engine_s=$seconds
    found=$(grep -q '^FOUND .*zzzz/eicar.com: EICAR-Test-File' "$work/out" && echo yes || echo NO)
    grep -q 'infected 1,' "$work/out" || found=NO
    row "engine (archives on)" "$found; $(head -n 1 "$work/out" | sed 's/.*given up: //')"

    # Limits raised so that clamscan reads the whole archive, nested .gz files included.
    measure "$clamscan_runs" clamscan --no-summary --max-filesize=4000M --max-scansize=4000M --max-files=100000 \
        -d "$work/eicar.ndb" "$path"
    clam_s=$seconds
    found=$(grep -q 'FOUND' "$work/out" && echo yes || echo NO)
    row "clamscan" "$found"

    case $kind in
        zip) pipe="unzip -p '$path' | LC_ALL=C grep -F -c -a -e '$eicar'" ; label="unzip -p | grep -F" ;;
        gz) pipe="zcat '$path' | LC_ALL=C grep -F -c -a -e '$eicar'" ; label="zcat | grep -F" ;;
        xz) pipe="xzcat '$path' | LC_ALL=C grep -F -c -a -e '$eicar'" ; label="xzcat | grep -F" ;;
    esac
    measure "$runs" sh -c "$pipe"
    pipe_s=$seconds
    found=$([ "$(cat "$work/out")" -ge 1 ] 2>/dev/null && echo yes || echo NO)
    row "$label" "$found"
    awk -v e="$engine_s" -v c="$clam_s" -v p="$pipe_s" 'BEGIN {
        if (e <= 0) e = 0.001
        printf "%-8s engine speed (medians): %.2fx clamscan, %.2fx the pipe\n", "", c / e, p / e }'
done
