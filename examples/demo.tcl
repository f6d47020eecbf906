# What the package is for, in a few seconds: the same CPU-bound work (counting
# primes by trial division) run in one interpreter and then on a pool of
# worker threads, one per core, with the measured speedup; then a few lines
# showing threads, shared variables and a pool at work.
#
#   tclsh8.6 examples/demo.tcl <build dir> ?limit?
#
# limit is the bound below which primes are counted (default 200000, a few
# tenths of a second of work for one interpreter; the largest, 5000000,
# about 15 s on one core). Each way of doing the work is repeated until its
# runs add up to a second or more, and the median run is reported: one short
# run would give a speedup that swings with whatever else the machine is
# doing. Long work shows a progress line at least every few seconds.
source [file join [file dirname [info script]] common.tcl]
example::begin demo ?limit? 1
set limit [example::intArg 1 limit 200000 1000 5000000]

# Nothing here may wait for ever: the waits below serve events, so this
# timer ends a run that got stuck.
after 120000 {puts stderr "demo: timed out"; exit 1}

proc cores {} {
    if {![catch {exec nproc} n] && [string is integer -strict $n]} {
        return $n
    }
    return 1
}

# The work, the same text in this interpreter and in every worker.
set work {
    proc countPrimes {from to} {
        set count 0
        for {set n [expr {max($from, 2)}]} {$n < $to} {incr n} {
            if {$n % 2 == 0} {
                if {$n == 2} {incr count}
                continue
            }
            set prime 1
            for {set d 3} {$d * $d <= $n} {incr d 2} {
                if {$n % $d == 0} {
                    set prime 0
                    break
                }
            }
            incr count $prime
        }
        return $count
    }
}
eval $work

proc seconds {micros} {
    format %.3f [expr {$micros / 1e6}]
}

set cores [cores]
set workers $cores
set chunks [expr {min(64, max(8, 4 * $workers))}]
set step [expr {($limit + $chunks - 1) / $chunks}]
set ranges {}
for {set from 0} {$from < $limit} {incr from $step} {
    lappend ranges [list $from [expr {min($from + $step, $limit)}]]
}
set chunks [llength $ranges]

puts "Thread [package provide Thread]: real threads for Tcl, on a machine with $cores cores"
puts "Counting the primes below $limit, in $chunks chunks:"

# Runs one run of a way of doing the work (script, in the caller's scope)
# again and again until the runs took a second together, at least 3 times
# (or once, when one run took 10 s or more) and at most 100 times. The
# script calls `step done` after each chunk, which keeps a progress line
# going (redrawn on a terminal, a whole line every two seconds in a log).
# Prints the median run, stores the result of the last run in resultVar and
# returns the median in microseconds.
proc measure {label script resultVar} {
    upvar 1 $resultVar result
    set times {}
    set total 0
    set ::measuring $label
    example::progressStart
    while {([llength $times] < 3 && $total < 10000000)
           || ($total < 1000000 && [llength $times] < 100)} {
        set ::run [expr {[llength $times] + 1}]
        set start [clock microseconds]
        set result [uplevel 1 $script]
        set micros [expr {[clock microseconds] - $start}]
        lappend times $micros
        incr total $micros
    }
    example::progressEnd
    set times [lsort -integer $times]
    set n [llength $times]
    set median [expr {($n % 2) ? [lindex $times [expr {$n / 2}]]
                    : ([lindex $times [expr {$n / 2 - 1}]] + [lindex $times [expr {$n / 2}]]) / 2}]
    if {$n == 1} {
        puts [format "  %-24s %s s (one run)" $label [seconds $median]]
    } else {
        puts [format "  %-24s %s s per run (median of %d runs, %s to %s s)" $label \
            [seconds $median] $n [seconds [lindex $times 0]] [seconds [lindex $times end]]]
    }
    return $median
}

# The progress of the run being measured: done of the chunks are counted.
proc step {done} {
    example::progress [format "  %-24s run %d: %d of %d chunks counted" \
        $::measuring $::run $done $::chunks]
}

# 1. One interpreter, chunk after chunk.
set serialTime [measure "one interpreter:" {
    set count 0
    set done 0
    foreach range $ranges {
        incr count [countPrimes {*}$range]
        step [incr done]
    }
    set count
} serial]

# 2. A pool with one worker per core; every worker defines the procedure
# once, when it starts. The workers are started before the clock runs.
set pool [tpool::create -minworkers $workers -maxworkers $workers -initcmd $work]
set parallelTime [measure "pool of $workers workers:" {
    set pending {}
    foreach range $ranges {
        lappend pending [tpool::post -nowait $pool [list countPrimes {*}$range]]
    }
    set count 0
    set done 0
    while {[llength $pending]} {
        foreach job [tpool::wait $pool $pending pending] {
            incr count [tpool::get $pool $job]
            step [incr done]
        }
    }
    set count
} parallel]
tpool::release $pool

puts [format "Both found %d primes; %s\n  speedup %.1fx with %d workers on %d cores" \
    $serial [expr {$serial == $parallel ? "the results agree" : "THE RESULTS DIFFER: $parallel"}] \
    [expr {double($serialTime) / max(1, $parallelTime)}] $workers $cores]

puts "\nA few things at work:"

# Threads: each has its own interpreter, so the same variable name holds a
# different value in each; results come back by thread::send.
set threads {}
foreach n {1 2 3} {
    lappend threads [thread::create [list set mine "value $n"]\nthread::wait]
}
set answers {}
foreach t $threads {
    lappend answers [thread::send $t {set mine}]
}
puts "  threads:          3 threads, 3 interpreters, 3 values of \"mine\": [join $answers {, }]"

# Shared variables: every thread adds to one counter and one list; each
# tsv:: command is atomic, so no update is lost.
tsv::set demo hits 0
tsv::set demo seen {}
set left [llength $threads]
foreach t $threads {
    thread::send -async $t {
        for {set i 0} {$i < 1000} {incr i} {tsv::incr demo hits}
        tsv::lappend demo seen [thread::id]
    } ::finished($t)
}
while {[array size finished] < $left} {vwait finished}
puts "  shared variables: 3 threads x 1000 increments = [tsv::get demo hits],\
      [tsv::llength demo seen] threads in the shared list"
foreach t $threads {thread::release $t}

# A pool: jobs queue up and whichever worker is free takes the next one.
set pool [tpool::create -maxworkers 3]
set jobs {}
foreach n {1 2 3 4 5 6 7 8} {
    lappend jobs [tpool::post -nowait $pool [list apply {{n} {
        list [expr {$n * $n}] [thread::id]
    }} $n]]
}
set squares {}
set by {}
set pending $jobs
while {[llength $pending]} {tpool::wait $pool $pending pending}
foreach job $jobs {
    lassign [tpool::get $pool $job] square worker
    lappend squares $square
    dict incr by $worker
}
tpool::release $pool
puts "  pool:             8 jobs, squares [join $squares { }],\
      run by [dict size $by] of 3 workers"
