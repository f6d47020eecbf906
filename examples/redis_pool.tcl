# Past one machine, on Redis: a thread pool whose queue lives in a Redis
# server, served by two processes, one of which dies (kill -9) while it
# runs jobs. Its jobs go back to the queue once its lease runs out, and the
# other process runs them: every job still finishes with its right answer.
#
#   tclsh8.6 examples/redis_pool.tcl <build dir> ?jobs?
#   tclsh8.6 examples/redis_pool.tcl <build dir> serve url
#
# The first form starts a redis-server of its own on a free port of
# 127.0.0.1 (no persistence, in a temporary directory), then two server
# processes A and B (the second form, 2 workers each, a lease of 2 s), and
# posts `jobs` jobs (default 12). Once A has started two of them it is
# killed; the client waits for every job, prints who ran it, and stops B
# and Redis. On machines of their own, the servers would only differ in the
# url they are given: redis://<host of Redis>:6379/primes.
#
# A job counts the primes in a range of 5000 numbers. It stands for a slow
# job: it takes at least 300 ms, so that A still runs some when it dies.
source [file join [file dirname [info script]] common.tcl]
set self [file normalize [info script]]
if {[lindex $argv 1] eq "serve"} {
    set buildDir [example::begin redis_pool {serve url} 2]
} else {
    set buildDir [example::begin redis_pool {?jobs? | serve url} 1]
}
if {[catch {package require tpool::redis}]} {
    example::refuse "package tpool::redis is not built (it needs hiredis; Debian: libhiredis-dev)"
}
fconfigure stdout -buffering line

# The work, defined in every worker's interpreter by -initcmd.
set work {
    proc countPrimes {from to} {
        set count 0
        for {set n [expr {max($from, 2)}]} {$n < $to} {incr n} {
            set prime 1
            for {set d 2} {$d * $d <= $n} {incr d} {
                if {$n % $d == 0} {
                    set prime 0
                    break
                }
            }
            incr count $prime
        }
        return $count
    }
    proc job {k from to} {
        puts "started $k"
        flush stdout
        after 300
        list [countPrimes $from $to] [pid]
    }
}

# ---- a server process: serves until its input ends.
if {[lindex $argv 1] eq "serve"} {
    set server [tpool::redis::serve -workers 2 -lease 2 -initcmd $work [lindex $argv 2]]
    puts "ready [pid]"
    fileevent stdin readable {
        if {[gets stdin line] < 0} {
            set ::done 1
        }
    }
    vwait ::done
    tpool::redis::stop -wait $server
    exit 0
}

# ---- the client.
set jobs [example::intArg 1 jobs 12 2 200]
if {[auto_execok redis-server] eq ""} {
    example::refuse "redis-server is not installed (Debian: redis-server)"
}

# Redis on a free loopback port, without persistence.
set listener [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]
set port [lindex [fconfigure $listener -sockname] 2]
close $listener
set redisDir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
    redis_pool-[pid]]
file mkdir $redisDir
set redisPid [exec redis-server --port $port --bind 127.0.0.1 --save {} --appendonly no \
    --dir $redisDir > [file join $redisDir log] 2>@1 &]
set url redis://127.0.0.1:$port/primes
puts "redis: 127.0.0.1:$port, queue \"primes\""

# Gives up after ms, serving events meanwhile; 1 when cond came true.
proc waitFor {cond ms} {
    set end [expr {[clock milliseconds] + $ms}]
    while {![uplevel #0 [list expr $cond]]} {
        if {[clock milliseconds] > $end} {
            return 0
        }
        after 10 {set ::tick 1}
        vwait ::tick
    }
    return 1
}

proc cleanUp {} {
    global servers redisPid redisDir
    foreach name [array names servers] {
        catch {close $servers($name)}
    }
    catch {exec kill $redisPid}
    file delete -force $redisDir
}

proc fail {message} {
    puts stderr "redis_pool: $message"
    cleanUp
    exit 1
}

# Whatever goes wrong, Redis and the server processes do not outlive the
# client.
try {
    # Connecting first: it fails at once, naming the address, while Redis is
    # still starting; it is tried again for at most 10 s.
    set end [expr {[clock milliseconds] + 10000}]
    while {[catch {tpool::redis::connect $url} pool]} {
        if {[clock milliseconds] > $end} {
            fail $pool
        }
        after 20
    }

    # The server processes, each read line by line: "ready pid", then "started
    # k" for each job it starts.
    foreach name {A B} {
        set chan [open |[list [info nameofexecutable] $self $buildDir serve $url 2>@1] r+]
        fconfigure $chan -blocking 0 -buffering line
        set servers($name) $chan
        set started($name) {}
        fileevent $chan readable [list apply {{name chan} {
            if {[gets $chan line] >= 0} {
                if {[regexp {^ready (\d+)$} $line -> pid]} {
                    set ::pids($name) $pid
                } elseif {[regexp {^started (\d+)$} $line -> k]} {
                    lappend ::started($name) $k
                }
            } elseif {[eof $chan]} {
                fileevent $chan readable {}
            }
        }} $name $chan]
        if {![waitFor {[info exists ::pids($name)]} 20000]} {
            fail "server $name did not start"
        }
        puts "server $name: pid $pids($name), 2 workers, a lease of 2 s"
    }

    set step 5000
    set ids {}
    for {set k 0} {$k < $jobs} {incr k} {
        lappend ids [tpool::redis::post $pool [list job $k [expr {$k * $step}] [expr {($k + 1) * $step}]]]
    }

    # A dies once it has started two jobs, before it can finish them.
    if {![waitFor {[llength $::started(A)] >= 2} 20000]} {
        fail "server A started no jobs"
    }
    exec kill -9 $pids(A)
    set held [lsort -integer $started(A)]
    puts "killed server A (kill -9) while it ran jobs [join $held {, }]"

    # Every job, however long it takes: the lease of A's jobs runs out within
    # 2 s and B runs them.
    set results {}
    set pending $ids
    set end [expr {[clock milliseconds] + 60000}]
    while {[llength $pending]} {
        set left [expr {$end - [clock milliseconds]}]
        if {$left <= 0} {
            fail "jobs still pending after 60 s: $pending"
        }
        foreach id [tpool::redis::wait -timeout $left $pool $pending pending] {
            dict set results $id [tpool::redis::get $pool $id]
        }
    }

    # The client counts too, to check each answer.
    eval $work
    set wrong 0
    set rerun 0
    set k 0
    foreach id $ids {
        lassign [dict get $results $id] count pid
        set from [expr {$k * $step}]
        set expected [countPrimes $from [expr {$from + $step}]]
        set who [expr {$pid == $pids(A) ? "A" : "B"}]
        set note ""
        if {$k in $held} {
            set note ", after A died"
            if {$who eq "B"} {
                incr rerun
            }
        }
        if {$count != $expected} {
            incr wrong
            set note "$note, WRONG: expected $expected"
        }
        puts "job $k: \[$from, [expr {$from + $step}]) holds $count primes, run by $who$note"
        incr k
    }
    puts "all $jobs jobs finished, $wrong wrong; the [llength $held] that A was running ran\
        again on B: $rerun of them"
} on error {message options} {
    fail [dict get $options -errorinfo]
}
tpool::redis::close $pool
close $servers(B)
catch {close $servers(A)}
array unset servers
cleanUp
exit [expr {$wrong || $rerun != [llength $held]}]
