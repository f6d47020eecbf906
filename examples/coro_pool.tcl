# Coroutines that wait for pool jobs without blocking their thread. Each of
# `tasks` coroutines runs `steps` jobs on a pool, one after the other: it
# posts a job with `-command [info coroutine]` and yields, and the job's
# completion callback resumes it with the job id, from this thread's event
# loop. While the coroutines wait, that loop stays live: every job asks this
# thread for a ticket with a synchronous thread::send, which is answered
# only because this thread keeps serving events.
#
#   tclsh8.6 examples/coro_pool.tcl <build dir> ?tasks? ?steps?
#
# tasks and steps are whole numbers from 1 to 50 (defaults 4 and 3).
source [file join [file dirname [info script]] common.tcl]
example::begin coro_pool {?tasks? ?steps?} 2
set tasks [example::intArg 1 tasks 4 1 50]
set steps [example::intArg 2 steps 3 1 50]

# The coroutines wait in the event loop, so this timer ends a run that got
# stuck.
after 60000 {puts stderr "coro_pool: timed out"; exit 1}

set main [thread::id]
set pool [tpool::create -maxworkers 3]
set posted 0
set collected 0

# Handed out to the jobs that ask for one.
set tickets {}
proc ticket {} {
    lappend ::tickets [llength $::tickets]
    return [lindex $::tickets end]
}

# One task. -nowait queues the job at once: a plain post would wait for an
# idle worker, serving events meanwhile inside this coroutine, and there is
# no need to. The callback appends the job id to the command, so [yield]
# returns it.
proc task {n} {
    set results {}
    for {set step 1} {$step <= $::steps} {incr step} {
        set job [list apply {{main n step} {
            set ticket [thread::send $main ticket]
            after 5
            list [expr {$n * 100 + $step}] $ticket
        }} $::main $n $step]
        tpool::post -nowait -command [info coroutine] $::pool $job
        incr ::posted
        set id [yield]
        lassign [tpool::get $::pool $id] value ticket
        incr ::collected
        lappend results $value
    }
    set ::done($n) $results
}

puts "coro_pool: $tasks tasks of $steps steps each, on a pool of at most 3 workers"
for {set n 1} {$n <= $tasks} {incr n} {
    coroutine task$n task $n
}
# A progress line every two seconds of a long run (the loop serves the
# timer between the jobs' callbacks).
proc progress {} {
    puts "coro_pool: $::collected of [expr {$::tasks * $::steps}] jobs collected"
    flush stdout
    set ::progressTimer [after 2000 progress]
}
set progressTimer [after 2000 progress]
while {[array size done] < $tasks} {
    vwait done
}
after cancel $progressTimer
for {set n 1} {$n <= $tasks} {incr n} {
    puts "  task $n: $done($n)"
}
puts "tickets: [llength $tickets] handed out by this thread while its tasks\
      waited, [llength [lsort -unique $tickets]] distinct"
puts "pool: $posted jobs posted, $collected collected"
tpool::release $pool
