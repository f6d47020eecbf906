# Helpers shared by the suites. Every wait here has a bound, so a fault
# fails its test instead of hanging the run.

namespace eval ::th {}

# The host Tcl's major version, for the few results that Tcl 9 itself
# changed (octal-looking indices, messages): those tests follow the host.
# (Scripts that source this file without tcltest get no constraints.)
if {[llength [info commands ::tcltest::testConstraint]]} {
    ::tcltest::testConstraint tcl8 [expr {[package vcompare [info tclversion] 9.0] < 0}]
    ::tcltest::testConstraint tcl9 [expr {[package vcompare [info tclversion] 9.0] >= 0}]
}

# Waits until the variable is written (vwait), at most ms milliseconds.
# Returns 1 when it was written, 0 on time-out.
proc ::th::vwaitFor {varName {ms 10000}} {
    set token [after $ms [list set $varName ::th::timeout]]
    vwait $varName
    after cancel $token
    return [expr {[set $varName] ne "::th::timeout"}]
}

# Waits until script (evaluated at global level) is true, serving events
# meanwhile, at most ms milliseconds. Returns 1 when it became true.
proc ::th::waitUntil {script {ms 10000}} {
    set deadline [expr {[clock milliseconds] + $ms}]
    while {![uplevel #0 $script]} {
        if {[clock milliseconds] > $deadline} {
            return 0
        }
        set ::th::tick 0
        after 5 {set ::th::tick 1}
        vwait ::th::tick
    }
    return 1
}

# Runs a Tcl script in a child tclsh with the library loaded; returns a dict
# with code (exit status), stdout and stderr. The child is killed after ms.
proc ::th::child {script {ms 30000}} {
    return [::th::childRaw "load [list $::threadLib] Thread\n$script" $ms]
}

# The same without loading the library first.
proc ::th::childRaw {script {ms 30000}} {
    # The pid keeps suites that run at the same time from sharing a file.
    set file [::tcltest::makeFile $script\n child[pid]-[incr ::th::childSeq].tcl]
    set errFile $file.err
    set code 0
    set pid 0
    set out ""
    if {[catch {
        set out [exec timeout [expr {max(1, $ms / 1000)}] [info nameofexecutable] $file 2> $errFile]
    } msg opts]} {
        set ec [dict get $opts -errorcode]
        if {[lindex $ec 0] eq "CHILDSTATUS"} {
            set code [lindex $ec 2]
            regsub {\n?child process exited abnormally$} $msg {} out
        } else {
            set code -1
            set out $msg
        }
    }
    set err ""
    if {[file exists $errFile]} {
        set f [open $errFile]
        set err [read $f]
        close $f
        file delete $errFile
    }
    file delete $file
    return [dict create code $code stdout $out stderr $err]
}

# Helpers for scripts run by ::th::childOutput: `waitFor cond ?ms?` serves
# events until cond (evaluated at global level) is true, at most ms; 1 when
# it became true.
set ::th::childHelpers {
    proc waitFor {cond {ms 10000}} {
        set end [expr {[clock milliseconds] + $ms}]
        while {![uplevel #0 [list expr $cond]]} {
            if {[clock milliseconds] > $end} {return 0}
            update
            after 2
        }
        return 1
    }
}

# Runs script in a child tclsh with the library loaded, $lib naming the
# library and the child helpers above defined. Returns the child's trimmed
# standard output when it exited with 0 and wrote nothing to standard error;
# otherwise a list that starts with child-failed, so a crash, a hang (killed
# after ms) or an unexpected report never matches an expected output.
proc ::th::childOutput {script {ms 30000}} {
    set r [::th::child "[list set lib $::threadLib]\n$::th::childHelpers\n$script" $ms]
    if {[dict get $r code] != 0 || [dict get $r stderr] ne ""} {
        return [list child-failed [dict get $r code] [dict get $r stdout] [dict get $r stderr]]
    }
    return [string trim [dict get $r stdout]]
}
