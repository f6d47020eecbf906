#!/usr/bin/env bash
# Builds the library and the benchmark floors in Release mode in their own
# build directory (build-bench, or $BENCH_BUILD_DIR), then runs every
# benchmark beside its floor. Arguments go to run.tcl: --quick, --runs n,
# --only glob, --timeout seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
generator=()
if command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DTHREAD_BUILD_TESTS=OFF -DTHREAD_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
lib=$(ls "$build"/libthread*.so | head -n 1)
exec tclsh8.6 "$root/bench/run.tcl" --lib "$lib" --floors "$build/bench" "$@"
