# Checks made by a fresh tclsh against an installed copy of the package.
#   tclsh check_install.tcl load <package dir>
#       `package require Thread` loads the library installed in <package dir>
#       (the caller sets TCLLIBPATH), and threads it starts work.
#   tclsh check_install.tcl searched <package dir>
#       tclsh, as started, looks for packages in <package dir>: the directory
#       or its parent is on auto_path.

proc fail {message} {
    puts stderr $message
    exit 1
}

# Whether path lies inside dir (both taken as absolute, normalised paths).
proc inside {path dir} {
    set prefix [file normalize $dir]/
    string equal -length [string length $prefix] [file normalize $path] $prefix
}

lassign $argv mode dir
switch -- $mode {
    load {
        set version [package require Thread]
        if {$version ne "2.6"} {
            fail "package require Thread gave version $version"
        }
        set script [package ifneeded Thread $version]
        if {[string first [file normalize $dir] $script] < 0} {
            fail "package ifneeded does not name $dir: $script"
        }
        set loadedFrom {}
        foreach entry [info loaded] {
            lassign $entry file package
            if {$package eq "Thread"} {
                set loadedFrom $file
            }
        }
        if {$loadedFrom eq "" || ![inside $loadedFrom $dir]} {
            fail "Thread loaded from \"$loadedFrom\", not from $dir"
        }
        set t [thread::create -joinable]
        set answer [thread::send $t {list [package provide Thread] [expr {6 * 7}]}]
        thread::release $t
        thread::join $t
        if {$answer ne "2.6 42"} {
            fail "a thread of the installed package answered \"$answer\""
        }
        puts "loaded $loadedFrom"
    }
    searched {
        set dir [file normalize $dir]
        foreach entry $auto_path {
            set entry [file normalize $entry]
            if {$entry eq $dir || $entry eq [file dirname $dir]} {
                puts "$dir is searched through auto_path entry $entry"
                exit 0
            }
        }
        fail "tclsh does not search $dir; auto_path is: $auto_path"
    }
    default {
        fail "usage: check_install.tcl load|searched <package dir>"
    }
}
