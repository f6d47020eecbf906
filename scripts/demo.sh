#!/usr/bin/env bash
# Builds the library in build/ (configured as test.sh configures it, so that
# neither rebuilds what the other built), says which optional parts were
# built and which not and why, and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_config.sh
log=$(mktemp)
trap 'rm -f "$log"' EXIT

if ! configure_build >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo.sh: configuring $BUILD_DIR failed (CMake's output above)" >&2
    exit 1
fi
cp "$log" "$BUILD_DIR/configure.log"
echo "Optional parts ($BUILD_DIR/configure.log has all of CMake's output):"
# CMake's feature summary: " * name, description" under "enabled" or
# "disabled" headings.
awk '
    /The following features have been enabled/  { state = "built"; next }
    /The following features have been disabled/ { state = "not built"; next }
    /^-- / { state = "" }
    state != "" && /^ \* / {
        line = substr($0, 4)
        at = index(line, ", ")
        name = substr(line, 1, at - 1)
        what = substr(line, at + 2)
        if (state == "built") printf "  %-22s built\n", name
        else printf "  %-22s NOT BUILT: %s\n", name, what
    }' "$BUILD_DIR/configure.log"

if ! cmake --build "$BUILD_DIR" -j "$(nproc)" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "demo.sh: the build failed (the end of its output above)" >&2
    exit 1
fi
echo
exec "$(tclsh_path)" examples/demo.tcl "$BUILD_DIR"
