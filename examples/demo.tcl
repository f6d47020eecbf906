# Demonstration of the package: run as "tclsh8.6 examples/demo.tcl <build dir>".
set buildDir [file normalize [lindex $argv 0]]
set auto_path [linsert $auto_path 0 $buildDir]
set env(TCLLIBPATH) $buildDir
package require Thread

puts "Thread [package provide Thread] loaded"

# Three workers, each with its own interpreter and event loop.
set workers {}
for {set i 0} {$i < 3} {incr i} {
    lappend workers [thread::create {
        proc sumOfSquares {from to} {
            set sum 0
            for {set n $from} {$n <= $to} {incr n} {incr sum [expr {$n * $n}]}
            return $sum
        }
        thread::wait
    }]
}

# Split the work; each answer arrives in partial($i) while this thread waits.
set slice 1000
set pending [llength $workers]
foreach worker $workers {
    set from [expr {[lsearch $workers $worker] * $slice + 1}]
    thread::send -async $worker [list sumOfSquares $from [expr {$from + $slice - 1}]] \
        partial($from)
}
while {[array size partial] < $pending} {vwait partial}
set total 0
foreach from [array names partial] {incr total $partial($from)}
puts "sum of squares 1..[expr {$slice * [llength $workers]}] computed by\
      [llength $workers] workers: $total"

# A token passed around the ring of workers: each adds one and hands it on
# to the next; the last one sends it home.
set main [thread::id]
set ring [concat $workers [list $main]]
foreach worker $workers next [lrange $ring 1 end] {
    thread::send $worker [list proc pass {token laps} [string map [list @next $next @main $main] {
        incr token
        if {"@next" eq "@main"} {
            thread::send -async @main [list lap $token $laps]
        } else {
            thread::send -async @next [list pass $token $laps]
        }
    }]]
}
proc lap {token laps} {
    if {[incr laps -1] > 0} {
        thread::send -async [lindex $::workers 0] [list pass $token $laps]
    } else {
        set ::token $token
    }
}
thread::send -async [lindex $workers 0] [list pass 0 2]
vwait ::token
puts "token after 2 laps: $::token"

foreach worker $workers {thread::release -wait $worker}
puts "registered threads at the end: [llength [thread::names]]"
