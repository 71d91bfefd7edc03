#!/usr/bin/env bash
# Installs what is missing, builds and runs every test. Usage: scripts/test.sh [release|asan|tsan]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
"$top/scripts/deps.sh"
"$top/scripts/build.sh" "$kind"
dir="$top/build"
[ "$kind" = asan ] && dir="$top/build-asan"
[ "$kind" = tsan ] && dir="$top/build-tsan"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
# Programs end by ExitProcess with threads still running (a scan job ends with the service), as
# designed: those are no leaks.
# glibc's own locks are invisible to ThreadSanitizer: see the suppressions file.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:suppressions=$top/scripts/tsan_suppressions.txt}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Qt's own synchronisation is not instrumented (its mutexes wait on futexes directly), so
# ThreadSanitizer reports every queued hand-over to the window thread: the widget tests run in the
# other two builds only.
skip=()
[ "$kind" = tsan ] && skip=(-LE qt)
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" --timeout 300 "${skip[@]}"
