#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) in build-fuzz and runs each for
# SECONDS (default 60), one after the other. Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# TARGET is a name under fuzz/corpus (frame_receiver, virus_db, ...); none means all of them.
# Each run starts from fuzz/corpus/<target> and keeps what it finds in build-fuzz/corpus/<target>
# (to fold into the repository's small corpus: fuzz_<target> -merge=1 fuzz/corpus/<target> DIR).
# A finding stops the script with its input in build-fuzz/findings/ and a non-zero exit.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets < <(ls "$top/fuzz/corpus")
fi
"$top/scripts/deps.sh"
dir="$top/build-fuzz"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQV_FUZZ=ON -DQV_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
mkdir -p "$dir/findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
    work="$dir/corpus/$t"
    mkdir -p "$work"
    log="$dir/fuzz/$t.log"
    echo "== fuzz_$t: ${seconds}s"
    if ! "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/findings/$t-" "$work" "$top/fuzz/corpus/$t" \
        >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "fuzz_$t: a finding, kept in $dir/findings/" >&2
        exit 1
    fi
    # Executions, corpus and coverage (cov: edges, ft: features) as libFuzzer counted them.
    grep -E '^#[0-9]+.*(DONE|INITED)' "$log" | tail -n 1
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr '\n' ' '
    echo
done
