# What the package is for, in a few seconds: the same CPU-bound work (counting
# primes by trial division) run in one interpreter and then on a pool of
# worker threads, one per core, with the measured speedup; then a few lines
# showing threads, shared variables and a pool at work.
#
#   tclsh8.6 examples/demo.tcl <build dir> ?limit?
#
# limit is the bound below which primes are counted (default 500000, about a
# second of work for one interpreter).
set buildDir [file normalize [lindex $argv 0]]
set auto_path [linsert $auto_path 0 $buildDir]
set env(TCLLIBPATH) $buildDir
package require Thread

set limit [expr {[llength $argv] > 1 ? [lindex $argv 1] : 500000}]

# Nothing here may wait for ever: the waits below serve events, so this
# timer ends a run that got stuck.
after 60000 {puts stderr "demo: timed out"; exit 1}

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

# One progress line, redrawn in place: "label [####....] done/total".
proc progress {label done total} {
    set width 24
    set filled [expr {$done * $width / $total}]
    puts -nonewline [format "\r  %-22s \[%s%s\] %d/%d" $label \
        [string repeat # $filled] [string repeat . [expr {$width - $filled}]] $done $total]
    flush stdout
}

proc seconds {micros} {
    format %.2f [expr {$micros / 1e6}]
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

# 1. One interpreter, chunk after chunk.
set start [clock microseconds]
set serial 0
set done 0
foreach range $ranges {
    incr serial [countPrimes {*}$range]
    progress "one interpreter" [incr done] $chunks
}
set serialTime [expr {[clock microseconds] - $start}]
puts "  [seconds $serialTime] s"

# 2. A pool with one worker per core; every worker defines the procedure
# once, when it starts. The workers are started before the clock runs.
set pool [tpool::create -minworkers $workers -maxworkers $workers -initcmd $work]
set start [clock microseconds]
set pending {}
foreach range $ranges {
    lappend pending [tpool::post -nowait $pool [list countPrimes {*}$range]]
}
set parallel 0
set done 0
while {[llength $pending]} {
    foreach job [tpool::wait $pool $pending pending] {
        incr parallel [tpool::get $pool $job]
        incr done
    }
    progress "pool of $workers workers" $done $chunks
}
set parallelTime [expr {[clock microseconds] - $start}]
puts "  [seconds $parallelTime] s"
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
