#!/usr/bin/env bash
# Builds the library and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
exec tclsh8.6 examples/demo.tcl build
