# Runs one tcltest suite against a given build of the library and exits
# non-zero when any test failed or none ran.
#   tclsh8.6 runsuite.tcl <path of the library> <suite file>

lassign $argv ::threadLib suite
# tcltest reads its own options from argv; ours are not for it.
set argv {}
set argc 0
set ::threadLib [file normalize $::threadLib]
set ::threadBuildDir [file dirname $::threadLib]
set auto_path [linsert $auto_path 0 $::threadBuildDir]
load $::threadLib Thread

package require tcltest 2
namespace eval ::tcltest {
    rename cleanupTests CleanupTestsOriginal
    proc cleanupTests {args} {
        set ::suiteTotal $::tcltest::numTests(Total)
        set ::suiteFailed $::tcltest::numTests(Failed)
        uplevel 1 [list ::tcltest::CleanupTestsOriginal {*}$args]
    }
}
source [file join [file dirname [info script]] helpers.tcl]

set ::suiteTotal 0
set ::suiteFailed 0
if {[catch {uplevel #0 [list source $suite]} err]} {
    puts stderr "suite $suite aborted: $err\n$::errorInfo"
    exit 2
}
if {$::suiteTotal == 0} {
    puts stderr "suite $suite ran no test"
    exit 3
}
exit [expr {$::suiteFailed > 0}]
