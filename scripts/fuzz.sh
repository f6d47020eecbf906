#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz in build-fuzz (clang, with the
# address and undefined-behaviour sanitizers) and runs each for a bounded
# time from its seed corpus. New inputs go to a temporary corpus, so nothing
# is written into the tree. Fails on any crash, failed check, sanitizer
# report, leak or slow input; a failing input is kept in build-fuzz/artifacts.
# FUZZ_TIME: seconds per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_TIME:-20}
targets=(keyl listindex handles)

CXX=${FUZZ_CXX:-clang++} cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTHREAD_FUZZ=ON -DTHREAD_BUILD_TESTS=OFF -DTHREAD_WERROR=ON >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p build-fuzz/artifacts
summary=()
failed=0
for name in "${targets[@]}"; do
    mkdir -p "$work/$name"
    log="$work/$name.log"
    echo "fuzz_$name: ${seconds}s from tests/fuzz/corpus/$name"
    if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "build-fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
        "$work/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        status=ok
    else
        status=FAILED
        failed=1
        tail -n 60 "$log"
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    summary+=("fuzz_$name: ${runs:-?} executions, $status")
done

echo
printf '%s\n' "${summary[@]}"
exit "$failed"
