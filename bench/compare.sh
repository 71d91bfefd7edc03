#!/usr/bin/env bash
# The engine beside the tools a user would pick instead, on one generated corpus, in one run:
# cat (the read limit), grep -F, clamscan with only our signatures as an .ndb database and its
# file parsers off, and yara with the same signatures as hex-string rules, compiled. For each
# database size it reports load time, scan time, MB/s, the ratio to cat and peak memory (VmHWM,
# as GNU time's maximum resident size), and whether each tool found exactly the planted files.
# With 1000000 among the sizes it also runs the matcher's agreement test at a million records.
# Then the search scan for a word, with and without letter case, over a copy of /usr/bin and
# /usr/share/doc (symbolic links left out, as grep -r leaves them), beside grep -rlF and grep -rliF.
#
#   bench/compare.sh [SIZES] [MB]      default: 16,1000,100000 and 200 MB
#
# QV_BASELINE=REF also builds the engine of git revision REF (with this benchmark's driver) and
# runs it beside this one: before and after in one run. Past QV_CLAM_MAX (100000) signatures
# clamscan is only timed loading them, its scan running at a fraction of a megabyte a second;
# past QV_YARA_MAX (100000) yara is left out. QV_SEARCH (default zlib) is the searched word.
#
# Each database size is loaded twice by a fresh process with no cache ever asked for: the first
# start compiles (and the service keeps what took long enough), the second is what a user's next
# start costs; both scans are timed, so a matcher built in the process and one from its cache sit
# side by side. Then a virus scan of a page-cached tree of some 20 000 real files (/usr/bin,
# /usr/share/doc, /usr/include, /usr/lib/python3, /usr/share/locale) on one thread and on the
# job's pool (every core), beside cat and clamscan of the same files.
#
# Installs clamav, yara and time itself when missing (they are benchmark baselines, not build
# dependencies). One thread for yara (-p 1) and clamscan; the engine's corpus scans run on its
# pool of every core, as a user's do.
set -euo pipefail
. "$(dirname "$0")/common.sh"
sizes=${1:-16,1000,100000}
mb=${2:-200}

need_packages clamav yara time
build_bench_targets engine_scan_bench engine_matcher_test
bench="$build/bench/engine_scan_bench"

work=$(mktemp -d /tmp/qvcompare-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The engine before: the baseline revision's sources with this driver, built apart.
before=""
if [ -n "${QV_BASELINE:-}" ]; then
    # Laid out as a checkout with its build folder inside, so that ccache finds what the
    # baseline's own builds left; kept between runs while the revision stays the same.
    src="$build/baseline"
    commit=$(git -C "$top" rev-parse "$QV_BASELINE")
    if [ "$(cat "$src/.revision" 2>/dev/null)" != "$commit" ]; then
        rm -rf "$src"
        mkdir -p "$src"
        git -C "$top" archive "$commit" | tar -x -C "$src"
        echo "$commit" >"$src/.revision"
    fi
    cmp -s "$top/bench/engine_scan_bench.cpp" "$src/bench/engine_scan_bench.cpp" ||
        cp "$top/bench/engine_scan_bench.cpp" "$src/bench/"
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON \
        "${launcher[@]}" >/dev/null
    if ! cmake --build "$src/build" --target engine_scan_bench >"$work/baseline.log" 2>&1; then
        echo "the baseline $QV_BASELINE did not build:" >&2
        grep -m 5 error "$work/baseline.log" >&2
        exit 1
    fi
    before="$src/build/bench/engine_scan_bench"
    echo "before: $QV_BASELINE ($(git -C "$top" rev-parse --short "$QV_BASELINE")); after: $(git -C "$top" rev-parse --short HEAD)"
fi
"$bench" --export "$work" --mb "$mb" --files $((mb * 10)) --sizes "$sizes"
corpus="$work/fs/corpus"
sort "$work/infected.txt" >"$work/expected"
total_mb=$(du -sb "$corpus" | awk '{printf "%.1f", $1 / 1e6}')
empty="$work/empty"
: >"$empty"

# clamscan's own parsers off, only the options this clamscan knows: every file is then
# searched as raw bytes, as the engine and yara do.
clam_opts=(--no-summary -r -i --bytecode=no)
for o in --scan-archive --scan-pe --scan-elf --scan-ole2 --scan-pdf --scan-html --scan-mail \
    --scan-swf --scan-xmldocs --scan-hwp3 --scan-onenote --scan-image --scan-image-fuzzy-hash \
    --phishing-sigs --phishing-scan-urls --heuristic-alerts --alert-broken --detect-pua; do
    clamscan --help 2>&1 | grep -q -- "$o" && clam_opts+=("$o=no")
done
clam_opts+=(--max-filesize=4000M --max-scansize=4000M)
echo "clamscan options: ${clam_opts[*]}"

# Runs a command under GNU time; sets seconds, peak (MB), cpu (user and system seconds) and
# leaves its output in $work/out.
measure() {
    /usr/bin/time -f "%e %M %U %S" -o "$work/time" timeout "${QV_TOOL_TIMEOUT:-600}" "$@" \
        >"$work/out" 2>"$work/err" || true
    read -r seconds kb user sys < <(tail -n 1 "$work/time")
    peak=$(awk -v k="$kb" 'BEGIN { printf "%.0f", k / 1024 }')
    cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
}
# Compares a list of found files (relative to the corpus) with the planted ones.
same() { sort -u | cmp -s - "$work/expected" && echo same || echo DIFFERENT; }
rate() { awk -v m="$total_mb" -v s="$1" 'BEGIN { if (s <= 0) s = 0.001; printf "%.1f", m / s }'; }

find "$corpus" -type f -print0 | xargs -0 cat >/dev/null
measure sh -c "find '$corpus' -type f -print0 | xargs -0 cat > /dev/null"
cat_s=$seconds
cat_rate=$(rate "$cat_s")
ratio() { awk -v r="$1" -v c="$cat_rate" 'BEGIN { printf "%.2f", r / c }'; }
echo "corpus: $total_mb MB"
printf "%-30s %9s %8s %9s %7s %8s  %s\n" run load_s scan_s MB/s x_cat peak_MB found
printf "%-22s %9s %8.2f %9s %7s %8s\n" "cat" - "$cat_s" "$cat_rate" 1.00 -

IFS=, read -r -a size_list <<<"$sizes"
for n in "${size_list[@]}"; do
    # Past a thousand random binary strings grep -F runs for many minutes; it is left out there.
    if [ "$n" -gt "${QV_GREP_MAX:-1000}" ]; then
        printf "%-22s %9s %8s %9s %7s %8s  %s\n" "grep -F, $n" - - - - - "skipped (QV_GREP_MAX)"
    else
        measure sh -c "cd '$corpus' && LC_ALL=C grep -F -r -l -a -f '$work/fs/grep-$n.txt' ."
        found=$(sed 's|^\./||' "$work/out" | same)
        r=$(rate "$seconds")
        printf "%-22s %9s %8.2f %9s %7s %8s  %s\n" "grep -F, $n" - "$seconds" "$r" "$(ratio "$r")" "$peak" "$found"
    fi

    # No cache is ever asked for: the first start compiles, the second finds what the first kept.
    for engine in ${before:+before} after; do
        program=$bench
        [ "$engine" = before ] && program=$before
        rm -f "$work/fs/db-$n.dat.cache"
        rm -rf "$work/user-cache"
        for pass in "first start" "second start"; do
            measure env XDG_CACHE_HOME="$work/user-cache" "$program" --scan "$work" "$n"
            line=$(cat "$work/out")
            load=$(sed -n 's/.*load \([0-9.]*\) s.*/\1/p' <<<"$line")
            scan=$(sed -n 's/.*scan \([0-9.]*\) s.*/\1/p' <<<"$line")
            cpu=$(sed -n 's/.*, cpu \([0-9.]*\) s, .*/\1/p' <<<"$line")
            found=$(grep -o 'same\|DIFFERENT' <<<"$line" || echo failed)
            r=$(rate "$scan")
            printf "%-30s %9s %8s %9s %7s %8s  %s (%s; scan cpu %s s)\n" "engine, $n ($pass)" "$load" \
                "$scan" "$r" "$(ratio "$r")" "$peak" "$found" "$engine" "$cpu"
        done
    done

    measure clamscan --no-summary -d "$work/fs/sigs-$n.ndb" "$empty"
    clam_load=$seconds
    if [ "$n" -gt "${QV_CLAM_MAX:-100000}" ]; then
        printf "%-22s %9s %8s %9s %7s %8s  %s\n" "clamscan, $n" "$clam_load" - - - "$peak" \
            "load only (QV_CLAM_MAX)"
    else
        measure clamscan "${clam_opts[@]}" -d "$work/fs/sigs-$n.ndb" "$corpus"
        found=$(sed -n "s|^$corpus/\(.*\): .* FOUND$|\1|p" "$work/out" | same)
        scan=$(awk -v a="$seconds" -v b="$clam_load" 'BEGIN { printf "%.2f", a - b }')
        r=$(rate "$scan")
        printf "%-22s %9s %8s %9s %7s %8s  %s\n" "clamscan, $n" "$clam_load" "$scan" "$r" "$(ratio "$r")" "$peak" "$found"
    fi

    if [ "$n" -gt "${QV_YARA_MAX:-100000}" ]; then
        printf "%-22s %9s %8s %9s %7s %8s  %s\n" "yara compiled, $n" - - - - - "skipped (QV_YARA_MAX)"
        continue
    fi
    measure yarac "$work/fs/sigs-$n.yar" "$work/sigs-$n.yarc"
    compile=$seconds
    measure yara -C "$work/sigs-$n.yarc" "$empty"
    yara_load=$seconds
    measure yara -C -p 1 -r "$work/sigs-$n.yarc" "$corpus"
    found=$(awk '{ print $2 }' "$work/out" | sed "s|^$corpus/||" | same)
    scan=$(awk -v a="$seconds" -v b="$yara_load" 'BEGIN { printf "%.2f", a - b }')
    r=$(rate "$scan")
    printf "%-22s %9s %8s %9s %7s %8s  %s (yarac %.2f s)\n" "yara compiled, $n" "$yara_load" "$scan" \
        "$r" "$(ratio "$r")" "$peak" "$found" "$compile"
done

if [[ ",$sizes," == *",1000000,"* ]]; then
    echo "matcher agreement at 16, 100000 and 1000000 records:"
    QV_MATCHER_MILLION=1 "$build/tests/engine_matcher_test" --gtest_filter='*MatcherScaleTest*' |
        grep -E '^\[ +(OK|FAILED|PASSED) '
fi

# The search scan over real files. grep -l stops reading a file at its first hit; the engine
# counts every occurrence, so it reads each file whole.
word=${QV_SEARCH:-zlib}
search="$work/search"
mkdir -p "$search/fs"
cp -a /usr/bin "$search/fs/bin"
cp -a /usr/share/doc "$search/fs/doc"
find "$search/fs" -type l -delete
find "$search/fs" -type f -print0 | xargs -0 cat >/dev/null
search_mb=$(du -sb "$search/fs" | awk '{printf "%.1f", $1 / 1e6}')
echo "search for \"$word\" over /usr/bin and /usr/share/doc: $search_mb MB, $(find "$search/fs" -type f | wc -l) files"
printf "%-30s %8s %8s %9s %8s  %s\n" run seconds cpu_s MB/s files found
for flags in -rlF -rliF; do
    measure sh -c "cd '$search/fs' && LC_ALL=C grep $flags -- '$word' . | sed 's|^\./||' | sort"
    cp "$work/out" "$work/grep-found"
    printf "%-30s %8.2f %8s %9s %8s\n" "grep $flags" "$seconds" "$cpu" "$(awk -v m="$search_mb" -v s="$seconds" 'BEGIN { printf "%.1f", m / s }')" "$(wc -l <"$work/grep-found")"
    case_flag=""
    [ "$flags" = -rliF ] && case_flag=--ignore-case
    for engine in ${before:+before} after; do
        program=$bench
        [ "$engine" = before ] && program=$before
        measure "$program" --search "$search" "$word" $case_flag
        sort "$work/out" >"$work/ours-found"
        secs=$seconds
        same_files=$(cmp -s "$work/ours-found" "$work/grep-found" && echo same || echo DIFFERENT)
        printf "%-30s %8s %8s %9s %8s  %s\n" "engine ${case_flag:-with case} ($engine)" "$secs" "$cpu" \
            "$(awk -v m="$search_mb" -v s="$secs" 'BEGIN { printf "%.1f", m / s }')" "$(wc -l <"$work/ours-found")" "$same_files"
    done
done

# A virus scan of a page-cached tree of real files: one thread, the pool, cat, clamscan.
tree="$work/tree"
mkdir -p "$tree/fs"
for d in /usr/bin /usr/share/doc /usr/include /usr/lib/python3 /usr/share/locale; do
    [ -d "$d" ] && cp -a "$d" "$tree/fs/$(echo "${d#/}" | tr / _)"
done
find "$tree/fs" -type l -delete
db="db-${size_list[0]}.dat"
cp "$work/fs/$db" "$tree/fs/$db"
find "$tree/fs" -type f -print0 | xargs -0 cat >/dev/null
tree_mb=$(du -sb "$tree/fs" | awk '{printf "%.1f", $1 / 1e6}')
tree_files=$(find "$tree/fs" -type f | wc -l)
echo "virus scan of $tree_files files, $tree_mb MB, page-cached, database of ${size_list[0]} records; $(nproc) cores"
printf "%-30s %8s %8s %9s %8s  %s\n" run seconds cpu_s MB/s x_1thr found
tree_rate() { awk -v m="$tree_mb" -v s="$1" 'BEGIN { if (s <= 0) s = 0.001; printf "%.1f", m / s }'; }
measure sh -c "find '$tree/fs' -type f -exec cat {} + > /dev/null"
printf "%-30s %8.2f %8s %9s %8s\n" "cat (find -exec cat {} +)" "$seconds" "$cpu" "$(tree_rate "$seconds")" -
one=""
for threads in 1 0; do
    label="engine, 1 thread"
    [ "$threads" = 0 ] && label="engine, pool of $(nproc)"
    measure "$bench" --tree "$tree" "\\$db" --threads "$threads"
    secs=$(sed -n 's/.*, \([0-9.]*\) s, cpu .*/\1/p' "$work/err")
    cpu_s=$(sed -n 's/.*, cpu \([0-9.]*\) s$/\1/p' "$work/err")
    sort "$work/out" >"$work/tree-$threads"
    [ -z "$one" ] && one=$secs
    same_list=$(cmp -s "$work/tree-$threads" "$work/tree-1" && echo "same list" || echo "DIFFERENT list")
    printf "%-30s %8s %8s %9s %8s  %s (%s)\n" "$label" "$secs" "$cpu_s" "$(tree_rate "$secs")" \
        "$(awk -v a="$one" -v b="$secs" 'BEGIN { printf "%.2f", a / b }')" "$(wc -l <"$work/tree-$threads") found" "$same_list"
done
measure clamscan --no-summary -d "$work/fs/sigs-${size_list[0]}.ndb" "$empty"
clam_load=$seconds
measure clamscan --no-summary -r -i -d "$work/fs/sigs-${size_list[0]}.ndb" "$tree/fs"
scan=$(awk -v a="$seconds" -v b="$clam_load" 'BEGIN { printf "%.2f", a - b }')
printf "%-30s %8s %8s %9s %8s  %s\n" "clamscan -r (default parsers)" "$scan" "$cpu" "$(tree_rate "$scan")" - \
    "$(grep -c FOUND "$work/out" || true) found (load ${clam_load} s apart)"

# Archives: the engine with archives on beside clamscan and unpack-and-grep pipes.
"$top/bench/archives.sh"
