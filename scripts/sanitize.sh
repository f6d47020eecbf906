#!/usr/bin/env bash
# Builds the library and its suites under a sanitizer and runs every suite.
#   scripts/sanitize.sh address   AddressSanitizer, UndefinedBehaviorSanitizer
#                                 and LeakSanitizer (build-asan/)
#   scripts/sanitize.sh thread    ThreadSanitizer (build-tsan/)
# With THREAD_TCL=9.0 against Tcl 9.0 (scripts/tcl9.sh), in build-asan-tcl9/
# or build-tsan-tcl9/. Any report fails the run. Set JOBS to change the parallelism (default: the
# number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-}
case "$kind" in
address) dir=build-asan ;;
thread) dir=build-tsan ;;
*)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac
jobs=${JOBS:-$(nproc)}
source scripts/build_config.sh
tcl_options
if [ "$THREAD_TCL" = 9.0 ]; then
    dir=$dir-tcl9
fi

# Debug: no optimisation folds away the accesses the sanitizers check, and
# reports carry exact lines. The sanitizer runtime comes from the compiler,
# so the build uses g++ whatever CXX says.
CXX=g++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTHREAD_WERROR=ON -DTHREAD_SANITIZE="$kind" "${TCL_OPTIONS[@]}"
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
