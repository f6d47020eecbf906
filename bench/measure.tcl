# One measurement of one workload, in a fresh process, for the benchmark
# runner (run.tcl): the package's side of each row, and the floors that are
# plain Tcl (a command that only returns, dict get/set).
#   tclsh8.6 measure.tcl <thread library> <floor directory> <workload> ?arg ...?
# Prints "RESULT <figure> ?<floor>?" on success, or "NA <kind> <message>"
# where kind is "not-built" (a command of the package is missing or still a
# placeholder) or "failed".

lassign $argv threadLib floorDir workload
set args [lrange $argv 3 end]

namespace eval bench {}

proc bench::loadPackage {} {
    load $::threadLib Thread
}

proc bench::residentKiB {} {
    set f [open /proc/self/status]
    set status [read $f]
    close $f
    if {![regexp -line {^VmRSS:\s+(\d+)} $status -> kib]} {
        error "no VmRSS in /proc/self/status"
    }
    return $kib
}

# Wall-clock microseconds taken by script, run in the caller's frame. Loops
# of a command per item go in procedures that the script calls: Tcl reaches
# the variables of a script run this way by name, which would double the
# cost of a cheap command's loop.
proc bench::elapsed {script} {
    set start [clock microseconds]
    uplevel 1 $script
    return [expr {[clock microseconds] - $start}]
}

proc bench::check {condition what} {
    if {![uplevel 1 [list expr $condition]]} {
        error "wrong outcome: $what"
    }
}

# The store's bucket of an array name (hash over the characters after the
# first, and the terminating NUL, times 9 each, modulo 31), so that the
# scaling workload can put each thread's array in a bucket of its own.
proc bench::bucketOf {name} {
    set h 0
    foreach c [lrange [split $name ""] 1 end] {
        set h [expr {(9 * $h + [scan $c %c]) & 0xffffffff}]
    }
    return [expr {((9 * $h) & 0xffffffff) % 31}]
}

proc bench::arraysInDistinctBuckets {count} {
    set names {}
    set used {}
    for {set i 0} {[llength $names] < $count} {incr i} {
        set bucket [bucketOf counter$i]
        if {$bucket ni $used} {
            lappend used $bucket
            lappend names counter$i
        }
    }
    return $names
}

# A joinable thread in its event loop, with the given procedures defined.
proc bench::server {{script {}}} {
    set t [thread::create -joinable]
    thread::send $t $script
    return $t
}

proc bench::stop {threads} {
    foreach t $threads {
        thread::release $t
    }
    foreach t $threads {
        thread::join $t
    }
}

# --- workloads: each returns the figure (or a list: figure and floor) ---

proc bench::send_sync {n} {
    loadPackage
    set t [server]
    sendLoop $t [expr {$n / 10 + 1}]
    set us [sendLoop $t $n]
    stop $t
    return $us
}

proc bench::sendLoop {t n} {
    set us [elapsed {set r [syncSends $t $n]}]
    check {$r == 1} "thread::send result $r"
    return [expr {double($us) / $n}]
}

proc bench::syncSends {t n} {
    for {set i 0} {$i < $n} {incr i} {
        set r [thread::send $t {set x 1}]
    }
    return $r
}

proc bench::send_async {n} {
    loadPackage
    set t [server]
    sendLoop $t [expr {$n / 10 + 1}]
    thread::send $t {set ::n 0}
    set us [elapsed {set served [asyncSends $t $n]}]
    check {$served == $n} "$served of $n messages served"
    stop $t
    return [expr {$n * 1e6 / $us}]
}

# Sends n scripts to t without waiting, then the count t has served.
proc bench::asyncSends {t n} {
    for {set i 0} {$i < $n} {incr i} {
        thread::send -async $t {incr ::n}
    }
    return [thread::send $t {set ::n}]
}

# Microseconds from thread::cancel of a script spinning in `while 1 {}` to
# the moment its synchronous sender, a third thread, has the error; beside
# the synchronous send round trip to the same thread.
proc bench::cancel_latency {n} {
    loadPackage
    set t [server]
    set sender [server {
        proc run {t} {
            catch {thread::send $t {tsv::set bench spin 1; while 1 {}}} m
            list [clock microseconds] $m
        }
    }]
    sendLoop $t [expr {$n / 10 + 1}]
    set sendUs [sendLoop $t [expr {$n * 10}]]
    set total 0
    for {set i 0} {$i < $n} {incr i} {
        thread::send -async $sender [list run $t] ::bench::reply
        while {![tsv::exists bench spin]} {}
        tsv::unset bench spin
        set start [clock microseconds]
        thread::cancel $t
        vwait ::bench::reply
        lassign $::bench::reply seen m
        check {$m eq "eval canceled"} "the sender got \"$m\""
        incr total [expr {$seen - $start}]
    }
    stop [list $t $sender]
    return [list [expr {double($total) / $n}] $sendUs]
}

# The cancel of a thread blocked in a wait of the package: t waits in a
# mutex lock (the mutex held here) or in a cond wait, for a script its
# sender sent synchronously; the time from thread::cancel, once t is seen
# waiting, until the sender has the error. Beside the sync round trip.
proc bench::cancel_wait {kind n} {
    loadPackage
    set m [thread::mutex create]
    set c [thread::cond create]
    set t [server]
    set sender [server {
        proc run {t script} {
            catch {thread::send $t $script} m
            list [clock microseconds] $m
        }
    }]
    if {$kind eq "mutex"} {
        thread::mutex lock $m
        set script [list thread::mutex lock $m]
    } else {
        set script [list apply {{m c} {
            thread::mutex lock $m
            catch {thread::cond wait $c $m} message
            thread::mutex unlock $m
            error $message
        }} $m $c]
    }
    sendLoop $t [expr {$n / 10 + 1}]
    set sendUs [sendLoop $t [expr {$n * 10}]]
    set total 0
    for {set i 0} {$i < $n} {incr i} {
        thread::send -async $sender [list run $t $script] ::bench::reply
        while {[dict get [thread::info $t] state] ne "waiting"} {}
        set start [clock microseconds]
        thread::cancel $t
        vwait ::bench::reply
        lassign $::bench::reply seen message
        check {$message eq "eval canceled"} "the sender got \"$message\""
        incr total [expr {$seen - $start}]
    }
    stop [list $t $sender]
    if {$kind eq "mutex"} {
        thread::mutex unlock $m
    }
    return [list [expr {double($total) / $n}] $sendUs]
}

# Two threads locking and unlocking one thread::mutex (or, for a look at
# the waits without the graph of waits, acquiring and releasing a
# semaphore of one unit, whose waits hand over in turn): a lock that finds
# the mutex held enters the graph, which refuses cycles, before it sleeps.
# The time per pair, averaged over both threads.
proc bench::contended {kind n} {
    loadPackage
    if {$kind eq "mutex"} {
        set handle [thread::mutex create]
        set pair "thread::mutex lock $handle; thread::mutex unlock $handle"
    } else {
        set handle [thread::semaphore create 1]
        set pair "thread::semaphore acquire $handle; thread::semaphore release $handle"
    }
    set body "tsv::incr bench ready; while {\[tsv::get bench ready\] < 2} {}
        set start \[clock microseconds\]
        for {set i 0} {\$i < \$n} {incr i} {$pair}
        expr {(\[clock microseconds\] - \$start) * 1000.0 / \$n}"
    tsv::set bench ready 0
    set other [server]
    thread::send -async $other [list apply [list {n} $body] $n] ::bench::otherNs
    set ns [apply [list {n} $body] $n]
    vwait ::bench::otherNs
    stop [list $other]
    return [expr {($ns + $::bench::otherNs) / 2}]
}

# Threads that only wait in thread::wait, each proven there by a round trip.
proc bench::idleThreads {count} {
    set threads {}
    for {set i 0} {$i < $count} {incr i} {
        lappend threads [thread::create -joinable]
    }
    foreach t $threads {
        thread::send $t {}
    }
    return $threads
}

# µs per call of loop (a procedure: loop t n) on thread t, with `others`
# idle threads created after t, beside the same with none: the costs of
# finding a thread by its id, which must not grow with the threads alive.
proc bench::besideIdle {t others n loop} {
    set figures {}
    foreach count [list 0 $others] {
        set threads [idleThreads $count]
        $loop $t [expr {$n / 10 + 1}]
        set us [elapsed [list $loop $t $n]]
        lappend figures [expr {double($us) / $n}]
        stop $threads
    }
    return [list [lindex $figures 1] [lindex $figures 0]]
}

# The commands that find a thread by its id, aimed at the oldest thread but
# the main one (created first, so behind every later one in a list of
# threads newest first): one thread::exists and one thread::configure
# reading its event mark.
proc bench::registry_lookup {others n} {
    loadPackage
    set t [server]
    set figures [besideIdle $t $others $n lookupLoop]
    stop $t
    return $figures
}

proc bench::lookupLoop {t n} {
    for {set i 0} {$i < $n} {incr i} {
        thread::exists $t
        thread::configure $t -eventmark
    }
}

# thread::cancel of the same idle thread: the request is left under the
# package's own lock, and Tcl's asynchronous handler is marked, which alerts
# the thread through Tcl's list of every thread's notifier.
proc bench::registry_cancel {others n} {
    loadPackage
    set t [server]
    set figures [besideIdle $t $others $n cancelLoop]
    check {[thread::send $t {set x 1}] == 1} "the cancelled thread still serves"
    stop $t
    return $figures
}

proc bench::cancelLoop {t n} {
    for {set i 0} {$i < $n} {incr i} {
        thread::cancel $t
    }
}

# A synchronous round trip to the main thread, the oldest of all, from a
# thread created after it, with `others` idle threads created after both,
# beside the same with none: µs per round trip.
proc bench::registry_send {others n} {
    loadPackage
    set main [thread::id]
    set sender [server [list set ::main $main]]
    thread::send $sender {
        proc run {n} {
            for {set i 0} {$i < $n} {incr i} {
                set r [thread::send $::main {set x 1}]
            }
            return $r
        }
        proc timed {n} {
            run [expr {$n / 10 + 1}]
            set start [clock microseconds]
            set r [run $n]
            list [expr {[clock microseconds] - $start}] $r
        }
    }
    set figures {}
    foreach count [list 0 $others] {
        set threads [idleThreads $count]
        unset -nocomplain ::bench::reply
        thread::send -async $sender [list timed $n] ::bench::reply
        vwait ::bench::reply
        lassign $::bench::reply us r
        check {$r == 1} "thread::send result $r"
        lappend figures [expr {double($us) / $n}]
        stop $threads
    }
    stop $sender
    return [list [lindex $figures 1] [lindex $figures 0]]
}

proc bench::counter {n} {
    loadPackage
    tsv::set bench c 0
    commandLoop {tsv::incr bench c} [expr {$n / 10 + 1}]
    set ns [commandLoop {tsv::incr bench c} $n]
    check {[tsv::get bench c] == $n + $n / 10 + 1} "counter [tsv::get bench c]"
    return $ns
}

proc bench::command_floor {n} {
    load [file join $::floorDir libfloornop[info sharedlibextension]] Floornop
    commandLoop {floor::nop bench c} [expr {$n / 10 + 1}]
    return [commandLoop {floor::nop bench c} $n]
}

# Nanoseconds per call of a command with constant words, from a loop that a
# procedure body compiles (the loop's own cost is part of either figure).
proc bench::commandLoop {command n} {
    proc ::bench::timedLoop {n} [string map [list @CMD@ $command] {
        set start [clock microseconds]
        for {set i 0} {$i < $n} {incr i} {
            @CMD@
        }
        return [expr {[clock microseconds] - $start}]
    }]
    return [expr {[timedLoop $n] * 1000.0 / $n}]
}

# Aggregate tsv::incr operations per second of `threads` threads doing n
# each, on arrays in distinct buckets or all on one array; the floor is the
# same work of one such thread alone, the mean of each of them alone in
# turn (times the threads, for distinct).
proc bench::counter_scale {layout threads n} {
    loadPackage
    set arrays [arraysInDistinctBuckets $threads]
    if {$layout eq "one"} {
        set arrays [lrepeat $threads [lindex $arrays 0]]
    }
    set workers {}
    foreach array $arrays {
        tsv::set $array c 0
        lappend workers [server {
            proc work {array n} {
                set start [clock microseconds]
                for {set i 0} {$i < $n} {incr i} {
                    tsv::incr $array c
                }
                return [list $start [clock microseconds]]
            }
        }]
    }
    thread::send [lindex $workers 0] [list work [lindex $arrays 0] [expr {$n / 10 + 1}]]
    # One thread's figure is the mean of each worker's alone, one after the
    # other: the cores of a virtual machine may differ by twice in speed, and
    # a single thread's figure would say more of the core it got than of the
    # package.
    set alone 0.0
    foreach t $workers array $arrays {
        set alone [expr {$alone + [concurrentRate [list $t] [list $array] $n] / $threads}]
    }
    set together [concurrentRate $workers $arrays $n]
    set total 0
    foreach array [lsort -unique $arrays] {
        incr total [tsv::get $array c]
    }
    check {$total == 2 * $threads * $n + $n / 10 + 1} "counter total $total"
    stop $workers
    set floor [expr {$layout eq "one" ? $alone : $alone * $threads}]
    return [list $together $floor]
}

proc bench::concurrentRate {workers arrays n} {
    array unset ::bench::span
    foreach t $workers array $arrays {
        thread::send -async $t [list work $array $n] ::bench::span($t)
    }
    while {[array size ::bench::span] < [llength $workers]} {
        vwait ::bench::span
    }
    set first Inf
    set last 0
    foreach t $workers {
        lassign $::bench::span($t) start end
        set first [expr {min($first, $start)}]
        set last [expr {max($last, $end)}]
    }
    return [expr {[llength $workers] * $n * 1e6 / ($last - $first)}]
}

# Items per second through a shared list: a producer thread appends with
# tsv::lappend (which returns the whole list) or with tsv::lpush ... end
# (which returns nothing), this thread takes them with tsv::lpop, polling
# when empty.
proc bench::queue {n {append lappend}} {
    loadPackage
    tsv::set benchq k {}
    set command [dict get {lappend {tsv::lappend benchq k $i} lpush {tsv::lpush benchq k $i end}} \
        $append]
    set t [server [string map [list @APPEND@ $command] {
        proc produce {n} {
            for {set i 1} {$i <= $n} {incr i} {
                @APPEND@
            }
        }
    }]]
    set us [elapsed {
        thread::send -async $t [list produce $n]
        set sum [takeAll $n]
    }]
    check {$sum == $n * ($n + 1) / 2} "items lost or reordered"
    stop $t
    return [expr {$n * 1e6 / $us}]
}

# Takes n items from the head of benchq(k), polling while it is empty; their sum.
proc bench::takeAll {n} {
    set sum 0
    for {set got 0} {$got < $n} {} {
        set v [tsv::lpop benchq k]
        if {$v ne ""} {
            incr got
            incr sum $v
        }
    }
    return $sum
}

# The cost of a look at a list's head after taking one: tsv::lpop then
# tsv::lindex 0, at a large and a small list (at least 51 elements), in
# alternate batches of 50 within one process so that a drift of the
# machine's speed touches both. Each batch is timed alone; between batches
# the 50 elements taken are given back at the end, untimed, so each list
# keeps between its size less 50 and its size.
# Returns µs per pair at the large size and at the small one.
proc bench::list_head {small large n} {
    loadPackage
    set batch 50
    foreach {key size} [list s $small l $large] {
        set items {}
        for {set i 0} {$i < $size} {incr i} {
            lappend items $i
        }
        tsv::set benchlh $key $items
        set next($key) $size
        set taken($key) 0
        set us($key) 0
    }
    set batches [expr {max(2, $n / $batch)}]
    # The first round warms up and is not counted.
    for {set b -1} {$b < $batches} {incr b} {
        foreach key {s l} {
            lassign [headBatch $key $batch] spent head
            incr taken($key) $batch
            check {$head == $taken($key)} "head $head after taking $taken($key) of $key"
            if {$b >= 0} {
                incr us($key) $spent
            }
            set items {}
            for {set i 0} {$i < $batch} {incr i} {
                lappend items $next($key)
                incr next($key)
            }
            tsv::linsert benchlh $key end {*}$items
        }
    }
    check {[tsv::llength benchlh l] == $large} "large list of [tsv::llength benchlh l]"
    set pairs [expr {double($batches * $batch)}]
    return [list [expr {$us(l) / $pairs}] [expr {$us(s) / $pairs}]]
}

# Takes batch heads of benchlh(key), each followed by a look at the new
# head: the µs spent and the last head seen.
proc bench::headBatch {key batch} {
    set start [clock microseconds]
    for {set i 0} {$i < $batch} {incr i} {
        tsv::lpop benchlh $key
        set head [tsv::lindex benchlh $key 0]
    }
    return [list [expr {[clock microseconds] - $start}] $head]
}

# Items per second through a bounded blocking queue: a producer thread
# gives with tsv::bpush (at most limit queued), this thread takes with
# tsv::bpop; each side sleeps while it cannot go on.
proc bench::bqueue {n limit} {
    loadPackage
    tsv::set benchbq k {}
    set t [server {
        proc produce {n limit} {
            for {set i 1} {$i <= $n} {incr i} {
                if {![tsv::bpush benchbq k $i $limit 10000]} {
                    error "producer waited too long"
                }
            }
        }
    }]
    set us [elapsed {
        thread::send -async $t [list produce $n $limit]
        set sum [bpopAll $n]
    }]
    check {$sum == $n * ($n + 1) / 2} "items lost or reordered"
    stop $t
    return [expr {$n * 1e6 / $us}]
}

# Takes n items from benchbq(k) with tsv::bpop; their sum.
proc bench::bpopAll {n} {
    set sum 0
    for {set got 0} {$got < $n} {incr got} {
        if {![tsv::bpop benchbq k v 10000]} {
            error "consumer waited too long"
        }
        incr sum $v
    }
    return $sum
}

# The wake-up of a thread blocked in tsv::bpop: this thread gives a ping
# that wakes an echo thread, which gives it back as a pong that wakes this
# one; µs per round trip (two wake-ups), beside the round trip of a
# synchronous thread::send to the same thread, measured after it.
proc bench::bqueue_wake {n} {
    loadPackage
    set t [server {
        proc echo {n} {
            for {set i 0} {$i < $n} {incr i} {
                if {![tsv::bpop benchwake ping v 10000]} {
                    error "echo waited too long"
                }
                tsv::bpush benchwake pong $v 1
            }
        }
    }]
    set rounds [list [expr {$n / 10 + 1}] $n]
    foreach rounds $rounds {
        thread::send -async $t [list echo $rounds]
        set us [elapsed {pingPong $rounds}]
    }
    sendLoop $t [expr {$n / 10 + 1}]
    set sendUs [sendLoop $t $n]
    stop $t
    return [list [expr {double($us) / $n}] $sendUs]
}

proc bench::pingPong {rounds} {
    for {set i 0} {$i < $rounds} {incr i} {
        tsv::bpush benchwake ping $i 1
        if {![tsv::bpop benchwake pong v 10000] || $v != $i} {
            error "wrong or no pong for $i"
        }
    }
}

# Threads blocked in tsv::bpop on keys nobody gives to, beside the work
# of the next two workloads: count threads, each waiting for a key of its
# own, w(k$i). Every one-letter array name hashes to bucket 0, so w, z and h
# share a bucket: the waiters are unrelated keys of the bucket the measured
# commands release. Returns once every thread is inside its wait (it
# answers a synchronous send while the script that waits has not ended,
# which only the wait's event loop can do).
proc bench::idleWaiters {count} {
    check {[bucketOf w] == [bucketOf z] && [bucketOf w] == [bucketOf h]} "w, z and h share a bucket"
    tsv::set w served 0
    set threads {}
    for {set i 0} {$i < $count} {incr i} {
        set t [thread::create -joinable]
        thread::send -async $t [list apply {{key} {
            tsv::bpop w $key v
            tsv::incr w served
        }} k$i]
        lappend threads $t
    }
    foreach t $threads {
        thread::send $t {}
    }
    return $threads
}

# Gives each waiter its element, so that it returns, and ends the threads;
# none may have been served before.
proc bench::releaseWaiters {threads} {
    check {[tsv::get w served] == 0} "[tsv::get w served] idle waiters were served"
    for {set i 0} {$i < [llength $threads]} {incr i} {
        tsv::lpush w k$i x
    }
    stop $threads
    check {[tsv::get w served] == [llength $threads]} "[tsv::get w served] waiters got their element"
}

# ns per tsv::incr z c while `waiters` threads wait on other keys of the
# same bucket, beside the same before any waits.
proc bench::waiters_incr {waiters n} {
    loadPackage
    tsv::set z c 0
    commandLoop {tsv::incr z c} [expr {$n / 10 + 1}]
    set alone [commandLoop {tsv::incr z c} $n]
    set threads [idleWaiters $waiters]
    set among [commandLoop {tsv::incr z c} $n]
    releaseWaiters $threads
    check {[tsv::get z c] == 2 * $n + $n / 10 + 1} "counter [tsv::get z c]"
    return [list $among $alone]
}

# µs per hand-over of one element from tsv::lpush to a thread blocked in
# tsv::bpop, while `waiters` threads wait on other keys of the same
# bucket, beside the same without them. A giver and a taker pass each
# element on and back (two hand-overs a round). Each pair of threads is
# made after the waiters it is measured among: Tcl looks a thread up in
# its own list of every thread's notifier, newest first, to queue it an
# event, and that walk belongs to Tcl, not to the waits measured here.
proc bench::waiters_handover {waiters n} {
    loadPackage
    set alone [handOvers $n]
    set threads [idleWaiters $waiters]
    set among [handOvers $n]
    releaseWaiters $threads
    return [list $among $alone]
}

proc bench::handOvers {n} {
    set taker [server {
        proc echo {n} {
            for {set i 0} {$i < $n} {incr i} {
                if {![tsv::bpop h k v 10000]} {
                    error "the taker waited too long"
                }
                tsv::lpush h back $v
            }
        }
    }]
    set giver [server {
        proc give {n} {
            set start [clock microseconds]
            for {set i 0} {$i < $n} {incr i} {
                tsv::lpush h k $i
                if {![tsv::bpop h back v 10000] || $v != $i} {
                    error "wrong or no element back for $i"
                }
            }
            return [expr {[clock microseconds] - $start}]
        }
    }]
    foreach rounds [list [expr {$n / 10 + 1}] $n] {
        thread::send -async $taker [list echo $rounds]
        set us [thread::send $giver [list give $rounds]]
    }
    stop [list $taker $giver]
    return [expr {$us / (2.0 * $n)}]
}

# Trivial jobs through a pool of 4 workers, four posted at a time, each
# then waited for and collected: jobs per second.
proc bench::pool_trivial {n} {
    loadPackage
    set pool [tpool::create -minworkers 4 -maxworkers 4]
    poolBatches $pool 4
    set batches [expr {max(1, $n / 4)}]
    set us [elapsed {poolBatches $pool $batches}]
    tpool::release $pool
    return [expr {$batches * 4 * 1e6 / $us}]
}

proc bench::poolBatches {pool batches} {
    for {set b 0} {$b < $batches} {incr b} {
        set jobs {}
        for {set j 0} {$j < 4} {incr j} {
            lappend jobs [tpool::post $pool [list set x $j]]
        }
        foreach job $jobs j {0 1 2 3} {
            tpool::wait $pool [list $job]
            set r [tpool::get $pool $job]
            check {$r == $j} "job result $r"
        }
    }
}

# Milliseconds for twelve CPU-bound jobs on a pool of `workers`, from the
# first post until the last result is in; the floor runs the same jobs on
# as many bare interpreters in plain threads. Time against time: a speedup
# over the jobs run alone would bring in a third and fourth timing, each on
# whatever core this thread had then, and this machine's cores differ by
# up to twice in speed.
proc bench::pool_cpu {workers spin} {
    loadPackage
    set body {
        proc spin {n} {
            set s 0
            for {set i 0} {$i < $n} {incr i} {
                incr s $i
            }
            return $s
        }
    }
    eval $body
    set expected [spin $spin]
    set pool [tpool::create -minworkers $workers -maxworkers $workers -initcmd $body]
    set us [elapsed {poolJobs $pool 12 $spin $expected}]
    tpool::release $pool
    return [expr {$us / 1000.0}]
}

proc bench::poolJobs {pool jobs spin expected} {
    set ids {}
    for {set j 0} {$j < $jobs} {incr j} {
        lappend ids [tpool::post -nowait $pool [list spin $spin]]
    }
    foreach id $ids {
        tpool::wait $pool [list $id]
        set r [tpool::get $pool $id]
        check {$r == $expected} "job result $r"
    }
}

# µs per tpool::cancel of the oldest queued job, with `large` jobs queued
# behind a busy worker and with `small` queued, measured in turns on two
# pools: each round queues `batch` more jobs on each pool and cancels its
# `batch` oldest one at a time, so the queues keep their sizes.
proc bench::pool_cancel {large small rounds batch} {
    loadPackage
    set pools {}
    foreach size [list $large $small] name {large small} {
        set p [tpool::create -minworkers 1 -maxworkers 1]
        # The worker stays busy until the end: every job posted is queued.
        tpool::post -detached -nowait $p \
            "tsv::set benchcancel $name 1; tsv::bpop benchcancel gate.$name v"
        while {![tsv::exists benchcancel $name]} {
            after 1
        }
        set ids [postJobs $p $size]
        lappend pools $p
        set oldest($p) [lindex $ids 0]
        set us($p) 0
    }
    cancelRounds $pools oldest us 1 $batch
    foreach p $pools {
        set us($p) 0
    }
    cancelRounds $pools oldest us $rounds $batch
    set figures {}
    foreach p $pools size [list $large $small] name {large small} {
        # Every job is still queued and none has run: the worker is held.
        set left [tpool::cancel $p [rangeIds $oldest($p) [expr {$oldest($p) + $size}]]]
        check {[llength $left] == $size} "[llength $left] of $size jobs still queued"
        tsv::lpush benchcancel gate.$name 1
        tpool::release $p
        lappend figures [expr {double($us($p)) / ($rounds * $batch)}]
    }
    return $figures
}

proc bench::postJobs {pool n} {
    set ids {}
    for {set i 0} {$i < $n} {incr i} {
        lappend ids [tpool::post -nowait $pool {}]
    }
    return $ids
}

proc bench::rangeIds {from to} {
    set ids {}
    for {set id $from} {$id < $to} {incr id} {
        lappend ids $id
    }
    return $ids
}

# Each round, on each pool in turn: queue batch jobs (not timed), then
# cancel the batch oldest one by one (timed).
proc bench::cancelRounds {pools oldestVar usVar rounds batch} {
    upvar 1 $oldestVar oldest $usVar us
    for {set r 0} {$r < $rounds} {incr r} {
        foreach p $pools {
            postJobs $p $batch
            set id $oldest($p)
            set end [expr {$id + $batch}]
            set start [clock microseconds]
            for {} {$id < $end} {incr id} {
                if {[tpool::cancel $p $id] != $id} {
                    error "job $id was not queued"
                }
            }
            incr us($p) [expr {[clock microseconds] - $start}]
            set oldest($p) $end
        }
    }
}

proc bench::thread_start {n} {
    loadPackage
    thread::join [thread::create -joinable {}]
    set us [elapsed {set code [startThreads $n]}]
    check {$code == 0} "exit code $code"
    return [expr {double($us) / $n}]
}

# Starts and joins n threads one after the other; the last one's exit code.
proc bench::startThreads {n} {
    for {set i 0} {$i < $n} {incr i} {
        set code [thread::join [thread::create -joinable {}]]
    }
    return $code
}

proc bench::idle_memory {count} {
    loadPackage
    set before [residentKiB]
    set threads {}
    for {set i 0} {$i < $count} {incr i} {
        lappend threads [thread::create -joinable]
    }
    # A round trip to each proves it is inside thread::wait.
    foreach t $threads {
        thread::send $t {}
    }
    set after [residentKiB]
    stop $threads
    return [expr {double($after - $before) / $count}]
}

proc bench::array_memory {n} {
    loadPackage
    tsv::set benchmem warm 0
    tsv::unset benchmem
    set before [residentKiB]
    fillArray benchmem $n
    set after [residentKiB]
    set last [expr {$n - 1}]
    check {[tsv::get benchmem $last] == $last} "last element"
    return [expr {($after - $before) * 1024.0 / $n}]
}

proc bench::fillArray {array n} {
    for {set i 0} {$i < $n} {incr i} {
        tsv::set $array $i $i
    }
}

# Nanoseconds per uncontended thread::semaphore acquire + release; the
# floor is thread::mutex lock + unlock, the same two steps on a mutex.
proc bench::semaphore {n} {
    loadPackage
    set s [thread::semaphore create 1]
    set pair "thread::semaphore acquire $s; thread::semaphore release $s"
    commandLoop $pair [expr {$n / 10 + 1}]
    set ns [commandLoop $pair $n]
    # Every acquire took the unit that its release gave back.
    check {[thread::semaphore acquire $s 0] == 1 && [thread::semaphore acquire $s 0] == 0} \
        "the semaphore does not hold one unit"
    thread::semaphore destroy $s
    return $ns
}

proc bench::mutex_floor {n} {
    loadPackage
    set m [thread::mutex create]
    set pair "thread::mutex lock $m; thread::mutex unlock $m"
    commandLoop $pair [expr {$n / 10 + 1}]
    set ns [commandLoop $pair $n]
    thread::mutex destroy $m
    return $ns
}

# The text of a keyed list `depth` levels deep, `width` keys k0... at each
# level; the key in the middle holds the next level.
proc bench::keylText {depth width} {
    set middle [expr {$width / 2}]
    set pairs {}
    for {set j 0} {$j < $width} {incr j} {
        if {$j == $middle && $depth > 1} {
            lappend pairs [list k$j [keylText [expr {$depth - 1}] $width]]
        } else {
            lappend pairs [list k$j $j]
        }
    }
    return $pairs
}

proc bench::dictValue {depth width} {
    set middle [expr {$width / 2}]
    set d [dict create]
    for {set j 0} {$j < $width} {incr j} {
        if {$j == $middle && $depth > 1} {
            dict set d k$j [dictValue [expr {$depth - 1}] $width]
        } else {
            dict set d k$j $j
        }
    }
    return $d
}

proc bench::middlePath {depth width} {
    return [lrepeat $depth k[expr {$width / 2}]]
}

# Nanoseconds per keylget or keylset of the middle key path.
proc bench::keyl {op depth width n} {
    loadPackage
    set path [join [middlePath $depth $width] .]
    switch -- $op {
        get {set command "keylget kl $path"}
        set {set command "keylset kl $path \$i"}
    }
    return [valueLoop [keylText $depth $width] $command "keylget kl $path" \
        [expectedAfter $op $width $n] $n]
}

# The same with dict get or dict set on a dict of the same shape.
proc bench::dict_floor {op depth width n} {
    set keys [middlePath $depth $width]
    switch -- $op {
        get {set command "dict get \$kl $keys"}
        set {set command "dict set kl $keys \$i"}
    }
    return [valueLoop [dictValue $depth $width] $command "dict get \$kl $keys" \
        [expectedAfter $op $width $n] $n]
}

# The value at the path after the loop: the leaf's own number after gets,
# the last loop counter after sets.
proc bench::expectedAfter {op width n} {
    return [expr {$op eq "set" ? $n - 1 : $width / 2}]
}

# Times command n times on a local variable kl that starts as value, after a
# warm-up; read then gives the value at the path, which must be expected.
proc bench::valueLoop {value command read expected n} {
    proc ::bench::timedValueLoop {kl n} [string map [list @CMD@ $command @READ@ $read] {
        for {set i 0} {$i < $n / 10 + 1} {incr i} {
            @CMD@
        }
        set start [clock microseconds]
        for {set i 0} {$i < $n} {incr i} {
            @CMD@
        }
        set us [expr {[clock microseconds] - $start}]
        return [list $us [@READ@]]
    }]
    lassign [timedValueLoop $value $n] us got
    check {$got == $expected} "value at the path: $got, not $expected"
    return [expr {$us * 1000.0 / $n}]
}

# Trivial jobs through tpool::redis: a redis-server of the run's own, one
# serving process (this one) with 4 workers, the client posting four jobs
# at a time and waiting for and collecting each: jobs per second.
proc bench::redisPackage {} {
    # At global level: the package's Tcl files call thread:: and tsv::
    # commands by their global names.
    uplevel #0 [list load $::threadLib Thread]
    if {[glob -nocomplain -directory [file dirname $::threadLib] tpoolredis*] eq ""} {
        error "tpool::redis is not built"
    }
    if {[auto_execok redis-server] eq ""} {
        error "tpool::redis is not built here: redis-server is not installed"
    }
    lappend ::auto_path [file dirname $::threadLib]
    package require tpool::redis
}

# Starts redis-server on a free loopback port without persistence, in a
# fresh directory; returns {port pid dir} once it accepts (at most 10 s).
proc bench::redisStart {} {
    set s [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $s -sockname] 2]
    close $s
    set tmp [expr {[info exists ::env(TMPDIR)] ? $::env(TMPDIR) : "/tmp"}]
    set dir [file join $tmp bench-redis-[pid]]
    file mkdir $dir
    set pid [exec env -u LD_PRELOAD redis-server --port $port --bind 127.0.0.1 --save {} \
        --appendonly no --dir $dir > [file join $dir log] 2>@1 &]
    set end [expr {[clock milliseconds] + 10000}]
    while {[catch {socket 127.0.0.1 $port} c]} {
        if {[clock milliseconds] > $end} {
            catch {exec kill -9 $pid}
            error "redis-server did not start"
        }
        after 10
    }
    close $c
    return [list $port $pid $dir]
}

proc bench::redisStop {srv} {
    lassign $srv port pid dir
    catch {exec kill $pid}
    set end [expr {[clock milliseconds] + 10000}]
    while {![catch {socket 127.0.0.1 $port} c] && [clock milliseconds] < $end} {
        close $c
        after 10
    }
    file delete -force $dir
}

proc bench::redis_trivial {n} {
    redisPackage
    set srv [redisStart]
    try {
        set url redis://127.0.0.1:[lindex $srv 0]/bench
        set server [tpool::redis::serve -workers 4 $url]
        set h [tpool::redis::connect $url]
        redisBatches $h [expr {$n / 40 + 1}]
        set batches [expr {max(1, $n / 4)}]
        set us [elapsed {redisBatches $h $batches}]
        tpool::redis::close $h
        tpool::redis::stop -wait $server
    } finally {
        redisStop $srv
    }
    return [expr {$batches * 4 * 1e6 / $us}]
}

proc bench::redisBatches {h batches} {
    for {set b 0} {$b < $batches} {incr b} {
        set jobs {}
        for {set j 0} {$j < 4} {incr j} {
            lappend jobs [tpool::redis::post $h [list set x $j]]
        }
        foreach job $jobs j {0 1 2 3} {
            tpool::redis::wait $h [list $job]
            set r [tpool::redis::get $h $job]
            check {$r == $j} "job result $r"
        }
    }
}

# The floor: bench/floors/redis_floor sends the same commands with the
# package's own scripts, loaded here so that it gets their digests.
proc bench::redis_floor {n} {
    redisPackage
    set program [file join $::floorDir redis_floor]
    if {![file executable $program]} {
        error "redis_floor is not built"
    }
    set srv [redisStart]
    try {
        set c [::tpool::redis::_connect 127.0.0.1 [lindex $srv 0] 5000]
        set digests {}
        foreach name {post status collect start finish} {
            lappend digests [$c call SCRIPT LOAD $::tpool::redis::scriptText($name)]
        }
        $c close
        set code [catch {exec $program [lindex $srv 0] $n {*}$digests 2>@1} out]
    } finally {
        redisStop $srv
    }
    if {$code || ![regexp {RESULT (\S+)} $out -> figure]} {
        error "redis_floor failed: $out"
    }
    return $figure
}

set workloads {
    send_sync send_async cancel_latency cancel_wait contended registry_lookup registry_cancel registry_send counter
    command_floor counter_scale queue list_head bqueue bqueue_wake waiters_incr waiters_handover
    pool_trivial pool_cpu pool_cancel thread_start idle_memory array_memory semaphore mutex_floor
    keyl dict_floor redis_trivial redis_floor
}
if {$workload ni $workloads} {
    puts stderr "unknown workload \"$workload\""
    exit 2
}
if {[catch {::bench::$workload {*}$args} figure]} {
    set kind failed
    if {[regexp {is not implemented yet|invalid command name|is not built} $figure]} {
        set kind not-built
    }
    puts "NA $kind [string map {\n { }} $figure]"
    exit 0
}
puts "RESULT $figure"
exit 0
