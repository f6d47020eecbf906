# What every example does first: check its arguments against its usage line,
# then load the package from the build directory named by the first one. A
# bad argument ends the run before anything is started, with a message and
# the usage line on standard error and exit status 2:
#
#   source [file join [file dirname [info script]] common.tcl]
#   example::begin cache {?threads? ?lookups?} 2
#   set threads [example::intArg 1 threads 4 1 64]

namespace eval example {
    variable name ""
    variable usage ""
}

# Ends the run: the message, then the usage line.
proc example::refuse {message} {
    variable name
    variable usage
    puts stderr "$name: $message"
    puts stderr "usage: $usage"
    exit 2
}

# Ends the run on a fault met after the arguments were accepted: one line
# on standard error and exit status 1.
proc example::fail {message} {
    variable name
    puts stderr "$name: $message"
    exit 1
}

# Checks that argv holds a build directory and at most `optional` more
# words, puts the directory first on the package path of this interpreter
# and of every thread and child process it starts, and loads Thread.
# Returns the directory.
proc example::begin {exampleName usageWords optional} {
    variable name $exampleName
    variable usage "tclsh8.6 examples/$exampleName.tcl <build dir> $usageWords"
    global argv auto_path env
    if {![llength $argv]} {
        refuse "no build directory given"
    }
    if {[llength $argv] > $optional + 1} {
        refuse "too many arguments: [lrange $argv [expr {$optional + 1}] end]"
    }
    set dir [file normalize [lindex $argv 0]]
    if {![file isfile [file join $dir pkgIndex.tcl]]} {
        refuse "\"[lindex $argv 0]\" is not a build directory: it has no pkgIndex.tcl\
                (./scripts/demo.sh builds one in build)"
    }
    set auto_path [linsert $auto_path 0 $dir]
    set env(TCLLIBPATH) $dir
    package require Thread
    return $dir
}

# The integer at position `index` of argv, or `default` when argv is
# shorter; anything but an integer from min to max is refused.
proc example::intArg {index what default min max} {
    global argv
    if {[llength $argv] <= $index} {
        return $default
    }
    set value [string trim [lindex $argv $index]]
    if {![string is entier -strict $value] || $value < $min || $value > $max} {
        refuse "$what must be an integer from $min to $max, not \"[lindex $argv $index]\""
    }
    return [expr {$value + 0}]
}

# 1 when standard output is a terminal (a tty channel has a -mode option),
# so that a progress line may be redrawn in place with \r; a log or a pipe
# gets whole lines only.
proc example::onTerminal {} {
    dict exists [fconfigure stdout] -mode
}

# A progress line for long work: on a terminal, text redrawn in place at
# most ten times a second; elsewhere (a log, a pipe) a whole line at most
# every two seconds, so that long work is never silent for longer.
# example::progressStart marks the start of the work; example::progressEnd
# clears a redrawn line before the result is printed.
namespace eval example {
    variable progressLast 0
    variable progressShown 0
}
proc example::progressStart {} {
    variable progressLast [clock milliseconds]
    variable progressShown 0
}
proc example::progress {text} {
    variable progressLast
    variable progressShown
    set now [clock milliseconds]
    if {[onTerminal]} {
        if {$now - $progressLast >= 100} {
            puts -nonewline [format "\r%-70s" [string range $text 0 69]]
            flush stdout
            set progressLast $now
            set progressShown 1
        }
    } elseif {$now - $progressLast >= 2000} {
        puts $text
        flush stdout
        set progressLast $now
    }
}
proc example::progressEnd {} {
    variable progressShown
    if {$progressShown} {
        puts -nonewline "\r[string repeat " " 70]\r"
        set progressShown 0
    }
}
