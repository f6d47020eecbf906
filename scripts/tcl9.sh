#!/usr/bin/env bash
# Finds or builds a Tcl 9.0 to build and test the package against, and prints
# its install prefix (bin/tclsh9.0, include/, lib/ with the stub library).
#   1. TCL9_PREFIX, when set, is taken as it is;
#   2. a system Tcl 9.0 (Debian 13: apt-get install tcl9.0-dev) is used next;
#   3. otherwise Tcl 9.0's source comes from Debian's source package tcl9.0
#      (trixie's sources, through a private apt list: the system's apt
#      configuration is left alone, and apt checks the signed index and the
#      files' hashes), built once into a cache outside the checkout,
#      ${XDG_CACHE_HOME:-$HOME/.cache}/thread-tcl9/9.0, and reused after.
# Needs apt-get, dpkg-source (dpkg-dev), a C compiler and make. Progress goes
# to standard error; standard output is the prefix alone.
set -euo pipefail

log() { echo "tcl9.sh: $*" >&2; }

if [ -n "${TCL9_PREFIX:-}" ]; then
    if [ ! -x "$TCL9_PREFIX/bin/tclsh9.0" ]; then
        log "TCL9_PREFIX=$TCL9_PREFIX has no bin/tclsh9.0"
        exit 1
    fi
    echo "$TCL9_PREFIX"
    exit 0
fi

# Debian's tcl9.0-dev: headers in /usr/include/tcl9.0, tclsh9.0 in /usr/bin.
if [ -x /usr/bin/tclsh9.0 ] && [ -f /usr/include/tcl9.0/tcl.h ]; then
    echo /usr
    exit 0
fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/thread-tcl9/9.0
prefix=$cache/install
# The stamp is written last: a build cut short is redone, not reused.
if [ -f "$cache/complete" ] && [ -x "$prefix/bin/tclsh9.0" ]; then
    echo "$prefix"
    exit 0
fi

rm -rf "$cache"
mkdir -p "$cache/apt/lists/partial" "$cache/apt/cache/archives/partial" "$cache/src"
printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main\n' \
    >"$cache/apt/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$cache/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache=$cache/apt/cache" -qq)
log "fetching Debian's source package tcl9.0 into $cache/src"
apt-get "${apt_opts[@]}" update >&2
(cd "$cache/src" && apt-get "${apt_opts[@]}" source --download-only tcl9.0 >&2)
dsc=$(ls "$cache"/src/tcl9.0_*.dsc | head -n 1)
version=$(sed -n 's/^Version: //p' "$dsc")
log "unpacking tcl9.0 $version"
# dpkg-source checks the files against the hashes of the .dsc, which apt
# checked against the signed index, and applies Debian's patches (among
# them the versioned stub library name, libtclstub9.0.a, as tcl9.0-dev has).
(cd "$cache/src" && dpkg-source -x "$(basename "$dsc")" tcl >&2)
jobs=${JOBS:-$(nproc)}
log "building Tcl $version into $prefix"
(
    cd "$cache/src/tcl/unix"
    ./configure --prefix="$prefix" --enable-threads --enable-shared >&2
    # The interpreter, its libraries and headers only: no manual pages.
    make -j "$jobs" binaries libraries >&2
    make install-binaries install-libraries install-headers >&2
)
[ -x "$prefix/bin/tclsh9.0" ] || { log "no tclsh9.0 after the build"; exit 1; }
echo "$version" >"$cache/version"
touch "$cache/complete"
echo "$prefix"
