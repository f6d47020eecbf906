# Demonstration of the package: run as "tclsh8.6 examples/demo.tcl <build dir>".
set buildDir [file normalize [lindex $argv 0]]
set auto_path [linsert $auto_path 0 $buildDir]
set env(TCLLIBPATH) $buildDir
package require Thread

puts "Thread [package provide Thread] loaded"
puts "this thread: [thread::id]"
puts "registered threads: [thread::names]"
