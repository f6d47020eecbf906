# A producer/consumer pipeline over shared lists. A producer thread puts the
# numbers 1..items on the shared list pipe(raw); worker threads take them,
# square them and put the results on pipe(cooked); this thread collects
# them. pipe(raw) holds at most `capacity` items, so a producer that runs
# ahead waits for the workers.
#
#   tclsh8.6 examples/pipeline.tcl <build dir> ?items? ?workers?
#
# Each queue is a shared list used through tsv::bpush, which waits while
# the list is full, and tsv::bpop, which waits while it is empty: a waiting
# thread sleeps until another one changes the list, without polling.
source [file join [file dirname [info script]] common.tcl]
example::begin pipeline {?items? ?workers?} 2
set items [example::intArg 1 items 500 0 1000000]
set workerCount [example::intArg 2 workers 3 1 64]
set capacity 16

# The queue procedures, defined in every thread of the pipeline.
set queueProcs {
    # Appends item to the queue, first waiting while it holds `limit` items
    # (0: no limit). Every wait is bounded: after ms milliseconds without
    # room it fails.
    proc give {queue item {limit 0} {ms 10000}} {
        if {$limit == 0} {
            tsv::lpush pipe $queue $item end
        } elseif {![tsv::bpush pipe $queue $item $limit $ms]} {
            error "queue $queue: waited too long"
        }
        set length [tsv::llength pipe $queue]
        tsv::lock pipe {
            if {$length > [tsv::get pipe peak,$queue]} {
                tsv::set pipe peak,$queue $length
            }
        }
    }

    # Takes the head of the queue, waiting (at most ms) while it is empty.
    proc take {queue {ms 10000}} {
        if {![tsv::bpop pipe $queue item $ms]} {
            error "queue $queue: waited too long"
        }
        return $item
    }
}
eval $queueProcs

foreach queue {raw cooked} {
    tsv::set pipe $queue {}
    tsv::set pipe peak,$queue 0
}

# The workers: each squares numbers until it takes the end mark, then puts
# its own end mark on the results so the collector knows it has finished.
set workers {}
for {set w 1} {$w <= $workerCount} {incr w} {
    lappend workers [thread::create -joinable $queueProcs[string map [list @w $w] {
        while {[set n [take raw]] ne "end"} {
            give cooked [list $n [expr {$n * $n}] @w]
        }
        give cooked [list end @w]
    }]]
}

# The producer: the numbers, then one end mark per worker.
set producer [thread::create -joinable $queueProcs[string map \
    [list @items $items @workers $workerCount @capacity $capacity] {
    for {set n 1} {$n <= @items} {incr n} {
        give raw $n @capacity
    }
    for {set w 0} {$w < @workers} {incr w} {
        give raw end @capacity
    }
}]]

# The collector, in this thread, with a progress line every few seconds
# of a long run.
example::progressStart
set sum 0
set received 0
set finished 0
array set perWorker {}
while {$finished < $workerCount} {
    set result [take cooked]
    if {[lindex $result 0] eq "end"} {
        incr finished
        continue
    }
    lassign $result n square worker
    if {$square != $n * $n} {
        puts "wrong result for $n: $square"
    }
    incr seen($n)
    incr sum $square
    incr received
    incr perWorker($worker)
    example::progress "collector: $received of $items results received"
}
example::progressEnd
foreach t [list $producer {*}$workers] {
    thread::join $t
}

set expected [expr {$items * ($items + 1) * (2 * $items + 1) / 6}]
set twice [llength [lmap n [array names seen] {if {$seen($n) > 1} {set n} continue}]]
puts "producer: $items numbers put on pipe(raw), which never held more than\
      [tsv::get pipe peak,raw] (limit $capacity)"
set shares {}
for {set w 1} {$w <= $workerCount} {incr w} {
    lappend shares "worker $w: [expr {[info exists perWorker($w)] ? $perWorker($w) : 0}]"
}
puts "workers: $workerCount squared them ([join $shares {, }])"
puts "collector: received $received results, [array size seen] distinct, $twice twice;\
      sum of squares $sum (expected $expected)"
tsv::unset pipe
