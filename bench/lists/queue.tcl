# Queue throughput through one shared list element: one producer thread
# appends items with tsv::lappend, one consumer thread takes them from the
# head with tsv::lpop; prints the items per second from the first append to
# the last pop.
#   tclsh8.6 bench/lists/queue.tcl ?library? ?items? ?runs?
# The library defaults to build/libthread2.6.so; each run's figure is printed,
# then the median.

lassign $argv lib items runs
if {$lib eq ""} {set lib [file join [file dirname [info script]] .. .. build libthread2.6.so]}
if {$items eq ""} {set items 200000}
if {$runs eq ""} {set runs 5}
load [file normalize $lib] Thread

proc runOnce {items} {
    tsv::set q k {}
    tsv::set q go 0
    set consumer [thread::create -joinable [string map [list @N@ $items] {
        while {![tsv::get q go]} {}
        set got 0
        # An empty pop means the producer is behind; the producer always
        # finishes, so this loop ends after @N@ items.
        while {$got < @N@} {
            if {[tsv::lpop q k] ne ""} {incr got}
        }
        tsv::set q end [clock microseconds]
    }]]
    set producer [thread::create -joinable [string map [list @N@ $items] {
        while {![tsv::get q go]} {}
        for {set i 1} {$i <= @N@} {incr i} {
            tsv::lappend q k $i
        }
    }]]
    set start [clock microseconds]
    tsv::set q go 1
    thread::join $producer
    thread::join $consumer
    set elapsed [expr {max(1, [tsv::get q end] - $start)}]
    tsv::unset q
    return [expr {$items * 1000000.0 / $elapsed}]
}

set rates {}
for {set r 1} {$r <= $runs} {incr r} {
    set rate [runOnce $items]
    lappend rates $rate
    puts [format "run %d: %d items, %.0f items/s" $r $items $rate]
}
set sorted [lsort -real $rates]
puts [format "queue lappend/lpop, 1 producer 1 consumer: median %.0f items/s" \
    [lindex $sorted [expr {[llength $sorted] / 2}]]]
