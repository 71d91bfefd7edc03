# Sourced by the benchmark scripts: what each needs before it measures.
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Baselines (clamav, yara, time, ...) are no build dependencies: installed when missing.
need_packages() { "$top/scripts/deps.sh" "$@" >/dev/null; }

# The optimised build with the benchmarks in $top/build, with these targets built; sets $build.
build_bench_targets() {
    build="$top/build"
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_NOHASHDIR=1
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" --target "$@" >/dev/null
}

# A loopback port below 10000 that nothing holds now.
free_port() {
    python3 -c '
import random, socket
for p in random.sample(range(5000, 10000), 200):
    try:
        socket.socket().bind(("127.0.0.1", p)); print(p); break
    except OSError: pass'
}

# The median of the numbers on standard input, one a line.
median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# Processor time a process has used so far, user and system, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
