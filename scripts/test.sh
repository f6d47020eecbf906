#!/usr/bin/env bash
# Builds the library with warnings as errors and runs every test suite, in
# build/ (shared with demo.sh, see build_config.sh).
#   ./scripts/test.sh                  against Tcl 8.6
#   THREAD_TCL=9.0 ./scripts/test.sh   against Tcl 9.0, in build-tcl9/ (a Tcl 9
#                                      comes from scripts/tcl9.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_config.sh
jobs=$(nproc)
configure_build
cmake --build "$BUILD_DIR" -j "$jobs"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs"
if ! ctest --test-dir "$BUILD_DIR" -N -R '^unit_tests$' | grep -q 'unit_tests'; then
    echo "test.sh: the C++ unit tests were not built: GoogleTest is missing" \
        "(apt-get install libgtest-dev)" >&2
fi
