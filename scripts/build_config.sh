# Sourced by demo.sh, test.sh and sanitize.sh: the Tcl to build for and the
# one configuration of build/. Whichever script runs first configures it;
# the other configures it again with the same settings, which changes
# nothing, so it rebuilds nothing.
#   THREAD_TCL=8.6 (default)  the system's Tcl 8.6, in build/
#   THREAD_TCL=9.0            Tcl 9.0 from scripts/tcl9.sh (the system's
#                             tcl9.0-dev, or one it builds once into a cache),
#                             in build-tcl9/
THREAD_TCL=${THREAD_TCL:-8.6}
case "$THREAD_TCL" in
8.6)
    BUILD_DIR=build
    ;;
9.0)
    BUILD_DIR=build-tcl9
    ;;
*)
    echo "THREAD_TCL must be 8.6 or 9.0, not $THREAD_TCL" >&2
    exit 2
    ;;
esac

# The CMake options that choose the Tcl (fetching and building Tcl 9 the
# first time it is asked for), in the array TCL_OPTIONS.
tcl_options() {
    TCL_OPTIONS=()
    if [ "$THREAD_TCL" = 9.0 ]; then
        local prefix
        prefix=$(scripts/tcl9.sh)
        TCL_OPTIONS=(-DTHREAD_TCL_VERSION=9.0 "-DTHREAD_TCL_PREFIX=$prefix")
    fi
}

# The tclsh of that Tcl.
tclsh_path() {
    if [ "$THREAD_TCL" = 9.0 ]; then
        echo "$(scripts/tcl9.sh)/bin/tclsh9.0"
    else
        echo tclsh8.6
    fi
}

configure_build() {
    tcl_options
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHREAD_WERROR=ON \
        "${TCL_OPTIONS[@]}" "$@"
}
