# Sourced by demo.sh and test.sh: the one configuration of build/. Whichever
# script runs first configures it; the other configures it again with the
# same settings, which changes nothing, so it rebuilds nothing.
BUILD_DIR=build
configure_build() {
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTHREAD_WERROR=ON "$@"
}
