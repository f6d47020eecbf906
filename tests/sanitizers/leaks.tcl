# Leak check workload, run by the address-sanitizer build under the leak
# sanitizer (with sysalloc.cpp preloaded, so every Tcl_Alloc block is
# tracked): thread churn, pool create/release and shared array create/unset,
# each many times over, then a normal exit, at which the leak sanitizer
# reports any block that nothing points to any more.
#   tclsh8.6 leaks.tcl <library> ?<canary library>?
# With the canary library, one block is leaked on purpose at the end; that run
# must report it (see leak_canary.cpp).

lassign $argv threadLib canaryLib
load $threadLib Thread
source [file join [file dirname [info script]] .. helpers.tcl]

proc check {what got expected} {
    if {$got ne $expected} {
        puts stderr "$what: got \"$got\", expected \"$expected\""
        exit 1
    }
}

# Threads: plain, joinable and preserved threads; sync and async sends,
# errors carried back, threads ending themselves from odd places, a channel
# moved across.
for {set i 0} {$i < 25} {incr i} {
    set t [thread::create]
    check send [thread::send $t [list string repeat x $i]] [string repeat x $i]
    check error [catch {thread::send $t {error boom}} msg] 1
    thread::send -async $t {set a [list 1 2 3]} ::reply
    ::th::vwaitFor ::reply
    check async $::reply {1 2 3}
    thread::preserve $t
    thread::preserve $t
    thread::release $t
    thread::release -wait $t

    set j [thread::create -joinable {thread::wait}]
    thread::send -async $j {thread::exit}
    thread::join $j
    # A send to itself still waiting for its idle callback as the thread ends.
    thread::join [thread::create -joinable {thread::send -async [thread::id] {set x 1}}]
    # thread::exit inside Tcl's own callbacks, each of which keeps records
    # of its own until it returns.
    foreach script {
        {after idle thread::exit; thread::wait}
        {after 0 thread::exit; vwait ::forever}
        {trace add variable ::v write {apply {args thread::exit}}; set ::v 1}
        {interp create c; load {} Thread c; c eval {after idle thread::exit; vwait ::forever}}
        {tsv::lock leakexit {thread::eval {thread::exit}}}
    } {
        check exit [thread::join [thread::create -joinable $script]] 666
    }

    set c [file tempfile path]
    puts $c line$i
    seek $c 0
    set t [thread::create]
    thread::transfer $t $c
    check transfer [thread::send $t [list gets $c]] line$i
    thread::send $t [list close $c]
    thread::release -wait $t
    file delete $path
}

# Pools: workers with init and exit scripts and an idle limit; collected,
# detached, cancelled and failing jobs; a worker ending itself mid-job.
for {set i 0} {$i < 12} {incr i} {
    set p [tpool::create -minworkers 1 -maxworkers 3 -idletime 1 \
               -initcmd {set ::n 0} -exitcmd {unset ::n}]
    set ids {}
    for {set k 0} {$k < 10} {incr k} {
        lappend ids [tpool::post $p "expr {$k * 2}"]
    }
    tpool::post -detached $p {incr ::n}
    lappend ids [tpool::post $p {error failed}]
    # Queued behind a full pool, some may still be cancelled.
    set extra [tpool::post -nowait $p {set x 1}]
    tpool::cancel $p [list $extra]
    set left $ids
    while {[llength $left] > 0} {
        tpool::wait $p $left left
    }
    for {set k 0} {$k < 10} {incr k} {
        check job [tpool::get $p [lindex $ids $k]] [expr {$k * 2}]
    }
    check failed [catch {tpool::get $p [lindex $ids end]}] 1
    set gone [tpool::post $p {thread::exit}]
    tpool::wait $p [list $gone]
    tpool::preserve $p
    tpool::preserve $p
    tpool::release $p
    tpool::release $p
}

# Shared arrays: scalars, lists, keyed lists, element handles and locks,
# created and unset whole or element by element.
for {set i 0} {$i < 40} {incr i} {
    tsv::array set a$i [list k1 v1 k2 [string repeat y 100]]
    tsv::set a$i n 0
    tsv::incr a$i n 5
    tsv::lappend a$i l x y z
    tsv::lpush a$i l w 0
    tsv::lpop a$i l
    tsv::lset a$i l 1 Y
    tsv::keylset a$i kl k.sub v k2 v2
    tsv::keyldel a$i kl k2
    set h [tsv::object a$i o value]
    $h append !
    tsv::lock a$i {tsv::set a$i locked 1}
    tsv::move a$i k1 k3
    check pop [tsv::pop a$i k3] v1
    tsv::unset a$i k2
    if {$i % 2} {
        tsv::unset a$i
    } else {
        tsv::array reset a$i {}
        tsv::unset a$i
    }
}

# Synchronisation primitives created, used and destroyed.
for {set i 0} {$i < 20} {incr i} {
    set m [thread::mutex create]
    set rw [thread::rwmutex create]
    set cv [thread::cond create]
    thread::mutex lock $m
    thread::cond wait $cv $m 1
    thread::mutex unlock $m
    thread::rwmutex rlock $rw
    thread::rwmutex unlock $rw
    thread::eval -lock $m {set x 1}
    thread::cond destroy $cv
    thread::rwmutex destroy $rw
    thread::mutex destroy $m
}

if {$canaryLib ne ""} {
    load $canaryLib Leakcanary
    leakcanary::leak 48
}
puts "leak workload done"
exit 0
