# Thread-pool benchmark.
#   tclsh8.6 bench/pool/tpool_bench.tcl ?library? ?jobs?
# 1. Trivial jobs on 4 workers: post + wait + get, one job at a time and in
#    batches, reported as jobs per second.
# 2. A CPU-bound job set run in this interpreter, then on pools of 1, 2 and 4
#    workers, reported with the speedup over this interpreter.
set lib [lindex $argv 0]
if {$lib eq ""} {
    set lib [file join [file dirname [info script]] .. .. build libthread2.6.so]
}
load [file normalize $lib] Thread
set trivialJobs [expr {[llength $argv] > 1 ? [lindex $argv 1] : 20000}]

proc rate {count micros} {
    format %.0f [expr {$count * 1e6 / max(1, $micros)}]
}

# --- trivial jobs ---------------------------------------------------------
set p [tpool::create -minworkers 4 -maxworkers 4]
set t0 [clock microseconds]
for {set i 0} {$i < $trivialJobs} {incr i} {
    set id [tpool::post $p {expr {1 + 1}}]
    tpool::wait $p [list $id]
    tpool::get $p $id
}
set serial [expr {[clock microseconds] - $t0}]

set batch 100
set t0 [clock microseconds]
for {set i 0} {$i < $trivialJobs} {incr i $batch} {
    set ids {}
    for {set k 0} {$k < $batch} {incr k} {
        lappend ids [tpool::post -nowait $p {expr {1 + 1}}]
    }
    foreach id $ids {
        tpool::wait $p [list $id]
        tpool::get $p $id
    }
}
set batched [expr {[clock microseconds] - $t0}]
tpool::release $p
puts "trivial jobs, 4 workers: [rate $trivialJobs $serial] jobs/s one at a time,\
      [rate $trivialJobs $batched] jobs/s in batches of $batch"

# --- CPU-bound jobs -------------------------------------------------------
set job {
    set s 0
    for {set i 0} {$i < 400000} {incr i} {
        set s [expr {($s + $i * $i) % 1000003}]
    }
    set s
}
set jobs 16

set t0 [clock microseconds]
for {set k 0} {$k < $jobs} {incr k} {
    set ref [uplevel #0 $job]
}
set single [expr {[clock microseconds] - $t0}]
puts [format "cpu-bound, %d jobs in one interpreter: %.2f s" $jobs [expr {$single / 1e6}]]

foreach workers {1 2 4} {
    set p [tpool::create -minworkers $workers -maxworkers $workers]
    # Warm the workers (byte-compilation happens per interpreter anyway).
    set t0 [clock microseconds]
    set ids {}
    for {set k 0} {$k < $jobs} {incr k} {
        lappend ids [tpool::post -nowait $p $job]
    }
    foreach id $ids {
        tpool::wait $p [list $id]
        if {[tpool::get $p $id] ne $ref} {
            error "job $id gave a wrong result"
        }
    }
    set took [expr {[clock microseconds] - $t0}]
    tpool::release $p
    puts [format "cpu-bound, %d jobs on %d worker(s): %.2f s, speedup %.2f" \
              $jobs $workers [expr {$took / 1e6}] [expr {double($single) / $took}]]
}
