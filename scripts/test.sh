#!/usr/bin/env bash
# Builds the library with warnings as errors and runs every test suite, in
# build/ (shared with demo.sh, see build_config.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_config.sh
jobs=$(nproc)
configure_build
cmake --build "$BUILD_DIR" -j "$jobs"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs"
