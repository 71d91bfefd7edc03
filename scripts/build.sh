#!/usr/bin/env bash
# Configures and builds the suite. Usage: scripts/build.sh [release|asan|tsan]  (default: release)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
case "$kind" in
    release) dir="$top/build"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) dir="$top/build-asan"; flags=(-DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON) ;;
    # Optimised, so the timing of threads stays close to the release build's.
    tsan) dir="$top/build-tsan"; flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TSAN=ON -DQV_BUILD_BENCH=OFF) ;;
    *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# A configured folder is left to ninja, which runs cmake again itself when a CMakeLists changed.
if ! [ -f "$dir/build.ninja" ] || ! [ -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" "${launcher[@]}" >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"
