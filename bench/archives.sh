#!/usr/bin/env bash
# The archive step beside what a user would pick instead, in one run: archives made from a copy of
# /usr/share/doc (zip, tar.gz, tar.xz, with the test virus planted as the last member) scanned by
# the scanner service's engine with archives on, by clamscan with archives on and only that one
# signature, and by unzip -p / zcat / xzcat piped to grep -F for it. Seconds, MB/s of archive,
# peak memory (GNU time's maximum resident size) and whether each found the virus.
#
#   bench/archives.sh          (compare.sh runs it last)
#
# Installs clamav and time itself when missing (benchmark baselines, not build dependencies).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
missing=()
for p in clamav time zip unzip xz-utils; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y "${missing[@]}" >/dev/null
fi
build="$top/build"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_NOHASHDIR=1
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target archive_scan_bench qvvirusdb >/dev/null
bench="$build/bench/archive_scan_bench"

work=$(mktemp -d /tmp/qvarchives-XXXXXX)
trap 'rm -rf "$work"' EXIT
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
src="$work/doc"
cp -a /usr/share/doc "$src"
find "$src" -type l -delete
mkdir -p "$src/zzzz"
# Behind text that packs well, so that every archive holds the virus compressed: a small file
# alone is stored as it is in a zip, and its raw bytes would be found without unpacking.
{ for i in $(seq 1 200); do echo "line $i of some text that compresses"; done; printf '%s' "$eicar"; } \
    >"$src/zzzz/eicar.com"
dev="$work/dev"
mkdir -p "$dev/fs/zip" "$dev/fs/gz" "$dev/fs/xz"
cp "$build/bin/QVVirusDB.dat" "$dev/fs/QVVirusDB.dat"
# Sorted, so the virus is the last member everywhere and every tool reads the whole archive.
(cd "$work" && find doc -type f | LC_ALL=C sort | zip -q -X -@ "$dev/fs/zip/doc.zip")
tar -C "$work" --sort=name -czf "$dev/fs/gz/doc.tar.gz" doc
tar -C "$work" --sort=name -cJf "$dev/fs/xz/doc.tar.xz" doc
printf 'EICAR-Test-File:0:*:%s\n' "$(printf '%s' "$eicar" | xxd -p | tr -d '\n')" >"$work/eicar.ndb"
unpacked_mb=$(du -sb "$src" | awk '{printf "%.1f", $1 / 1e6}')
echo "corpus: a copy of /usr/share/doc, $unpacked_mb MB in $(find "$src" -type f | wc -l) files"

measure() {
    /usr/bin/time -f "%e %M" -o "$work/time" timeout "${QV_TOOL_TIMEOUT:-900}" "$@" \
        >"$work/out" 2>"$work/err" || true
    read -r seconds kb < <(tail -n 1 "$work/time")
    peak=$(awk -v k="$kb" 'BEGIN { printf "%.0f", k / 1024 }')
}
printf "%-8s %-26s %8s %8s %8s  %s\n" archive run seconds MB/s peak_MB found
for kind in zip gz xz; do
    file=$(ls "$dev/fs/$kind")
    path="$dev/fs/$kind/$file"
    size_mb=$(stat -c %s "$path" | awk '{printf "%.1f", $1 / 1e6}')
    cat "$path" >/dev/null
    row() { printf "%-8s %-26s %8.2f %8s %8s  %s\n" "$kind" "$1" "$seconds" \
        "$(awk -v m="$size_mb" -v s="$seconds" 'BEGIN { if (s <= 0) s = 0.001; printf "%.1f", m / s }')" \
        "$peak" "$2"; }

    measure "$bench" "$dev" '\QVVirusDB.dat' "\\$kind"
    engine_s=$seconds
    found=$(grep -q '^FOUND .*zzzz/eicar.com: EICAR-Test-File' "$work/out" && echo yes || echo NO)
    grep -q 'infected 1,' "$work/out" || found=NO
    row "engine (archives on)" "$found; $(head -n 1 "$work/out" | sed 's/.*given up: //')"

    # Limits raised so that clamscan reads the whole archive, nested .gz files included.
    measure clamscan --no-summary --max-filesize=4000M --max-scansize=4000M --max-files=100000 \
        -d "$work/eicar.ndb" "$path"
    clam_s=$seconds
    found=$(grep -q 'FOUND' "$work/out" && echo yes || echo NO)
    row "clamscan" "$found"

    case $kind in
        zip) pipe="unzip -p '$path' | LC_ALL=C grep -F -c -a -e '$eicar'" ; label="unzip -p | grep -F" ;;
        gz) pipe="zcat '$path' | LC_ALL=C grep -F -c -a -e '$eicar'" ; label="zcat | grep -F" ;;
        xz) pipe="xzcat '$path' | LC_ALL=C grep -F -c -a -e '$eicar'" ; label="xzcat | grep -F" ;;
    esac
    measure sh -c "$pipe"
    pipe_s=$seconds
    found=$([ "$(cat "$work/out")" -ge 1 ] 2>/dev/null && echo yes || echo NO)
    row "$label" "$found"
    awk -v e="$engine_s" -v c="$clam_s" -v p="$pipe_s" 'BEGIN {
        if (e <= 0) e = 0.001
        printf "%-8s engine speed: %.2fx clamscan, %.2fx the pipe\n", "", c / e, p / e }'
done
