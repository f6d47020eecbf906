# The server side of tpool::redis: serve starts worker threads that take
# jobs from the queue and a keeper thread that renews the server's lease and
# puts back the jobs of servers whose lease ran out; stop ends them. The
# worker threads are threads of the Thread package; their shared state (the
# stop flag, what each worker is doing) is the shared array
# tpoolredis.<server id>.

namespace eval ::tpool::redis {
    variable serverSeq 0
    # Per server handle (in the serving interpreter): its config dict.
    variable servers
    array set servers {}
    # The longest a worker's blocking take lasts before it looks at the stop
    # flag again; stop interrupts an idle take at once, this only bounds a
    # take that started as stop came.
    variable takeSeconds 5
    # A worker that cannot reach Redis tries again after this many ms,
    # doubled up to retryMaxMs.
    variable retryMs 100
    variable retryMaxMs 2000
}

proc ::tpool::redis::serve {args} {
    variable serverSeq
    variable servers
    variable defaultTimeoutMs
    set usage "tpool::redis::serve ?-workers n? ?-initcmd script? ?-exitcmd script?\
        ?-safe? ?-lease s? ?-password pw? url"
    set config [dict create workers 4 initcmd "" exitcmd "" safe 0 lease 30]
    set password ""
    while {[llength $args] > 1} {
        set option [lindex $args 0]
        if {$option eq "-safe"} {
            dict set config safe 1
            set args [lrange $args 1 end]
            continue
        }
        if {[llength $args] < 3} {
            _usage $usage
        }
        set value [lindex $args 1]
        set args [lrange $args 2 end]
        switch -exact -- $option {
            -workers {dict set config workers [_int $value]}
            -initcmd {dict set config initcmd $value}
            -exitcmd {dict set config exitcmd $value}
            -lease {dict set config lease [_int $value]}
            -password {set password $value}
            default {_usage $usage}
        }
    }
    if {[llength $args] != 1 || [dict get $config workers] < 1 || [dict get $config lease] < 1} {
        _usage $usage
    }
    set address [lindex $args 0]
    lassign [_parseUrl $address] host port name
    set sh tpoolredisserver[incr serverSeq]
    set sid [info hostname]:[pid]:$serverSeq:[clock milliseconds]
    dict set config handle $sh
    dict set config sid $sid
    dict set config url $address
    dict set config prefix tpool:$name:
    dict set config target [list $host $port $defaultTimeoutMs]
    dict set config secret [expr {$password eq "" ? "" : [_secret $password]}]
    dict set config where "host [info hostname] pid [pid]"
    dict set config serving [thread::id]
    dict set config autoPath $::auto_path
    set shared tpoolredis.$sid
    tsv::set $shared stop 0
    dict set config shared $shared

    # The keeper first: it registers the server, which proves the address
    # and the password before any worker starts.
    set load [list apply {{path} {
        set ::auto_path $path
        package require tpool::redis
    }} $::auto_path]
    set started {}
    set keeper [thread::create]
    dict set config keeper $keeper
    if {[catch {
        thread::send $keeper $load
        thread::send $keeper [list ::tpool::redis::_keeperInit $config]
        for {set i 0} {$i < [dict get $config workers]} {incr i} {
            set worker [thread::create]
            lappend started $worker
            thread::send $worker $load
            tsv::set $shared token$i \
                [thread::send $worker [list ::tpool::redis::_workerInit $config $i]]
        }
    } message options]} {
        # Workers already set up run their exit script and leave; the keeper
        # puts back nothing, since nothing was taken.
        foreach worker $started {
            catch {thread::send $worker ::tpool::redis::_workerEnd}
            thread::release $worker
        }
        catch {thread::send $keeper ::tpool::redis::_keeperEnd}
        thread::release $keeper
        if {[dict get $config secret] ne ""} {
            _forget [dict get $config secret]
        }
        tsv::unset $shared
        return -options $options $message
    }
    dict set config workerThreads $started
    set servers($sh) $config
    foreach worker $started {
        thread::send -async $worker ::tpool::redis::_workerLoop
    }
    thread::send -async $keeper ::tpool::redis::_keeperLoop
    return $sh
}

proc ::tpool::redis::stop {args} {
    variable servers
    set wait 0
    if {[llength $args] == 2 && [lindex $args 0] eq "-wait"} {
        set wait 1
        set args [lrange $args 1 end]
    }
    if {[llength $args] != 1} {
        _usage "tpool::redis::stop ?-wait? server"
    }
    set sh [lindex $args 0]
    if {![info exists servers($sh)] || [dict exists $servers($sh) stopped]} {
        return -code error -errorcode [list TCL LOOKUP THREADPOOL $sh] \
            "can not find threadpool \"$sh\""
    }
    set shared [dict get $servers($sh) shared]
    tsv::set $shared stop 1
    # Idle workers are blocked in a take: their sockets are shut down under
    # them. One that is running a job finishes it and sees the flag.
    for {set i 0} {$i < [dict get $servers($sh) workers]} {incr i} {
        if {[tsv::get $shared state$i] eq "taking"} {
            _interrupt [tsv::get $shared token$i]
        }
    }
    dict set servers($sh) stopped 1
    if {$wait} {
        # Woken by _served, which the keeper sends once the last worker is
        # gone; it removes the entry (an unset ends a vwait too).
        while {[info exists servers($sh)]} {
            vwait ::tpool::redis::servers($sh)
        }
    }
    return
}

# In the serving thread: the keeper says every worker is gone.
proc ::tpool::redis::_served {sh} {
    variable servers
    unset -nocomplain servers($sh)
}

# In the serving thread: a worker or the keeper could not reach Redis, or
# reached it again. Each outage is one background error.
proc ::tpool::redis::_trouble {sh message} {
    variable servers
    if {![info exists servers($sh)] || [dict exists $servers($sh) trouble]} {
        return
    }
    dict set servers($sh) trouble 1
    after 0 [list error "tpool::redis server $sh: $message (retrying)" "" \
        [list REDIS IO [join [lrange [dict get $servers($sh) target] 0 1] :]]]
}

proc ::tpool::redis::_recovered {sh} {
    variable servers
    if {[info exists servers($sh)]} {
        dict unset servers($sh) trouble
    }
}

# ---- In a worker thread.

namespace eval ::tpool::redis {
    # The worker's config, index, connection, job interpreter, and whether
    # it has told the serving thread of trouble.
    variable me
}

proc ::tpool::redis::_workerInit {config index} {
    variable me
    variable takeSeconds
    set me [dict merge $config [dict create index $index trouble 0]]
    lassign [dict get $config target] host port ms
    set secret [dict get $config secret]
    set c [_connect $host $port $ms {*}[expr {$secret eq "" ? "" : [list $secret]}]]
    $c timeout [expr {$takeSeconds * 1000 + $ms}]
    dict set me conn $c
    if {[dict get $config safe]} {
        set job [interp create -safe]
    } else {
        set job [interp create]
        $job eval [list set ::auto_path [dict get $config autoPath]]
        $job eval {package require Thread}
    }
    dict set me job $job
    tsv::set [dict get $config shared] state$index init
    set init [dict get $config initcmd]
    if {$init ne ""} {
        lassign [_run $job $init] code result errorCode errorInfo
        if {$code != 0} {
            if {$code != 1} {
                set result "initcmd ended with code $code: $result"
            }
            _workerEnd
            return -code error -errorcode $errorCode -errorinfo $errorInfo $result
        }
    }
    return [$c token]
}

# Runs script in the job interpreter and returns {code result errorCode
# errorInfo}: the trace is the job's own, read inside that interpreter.
proc ::tpool::redis::_run {job script} {
    set code [$job eval [list ::catch $script ::tpoolredis_result ::tpoolredis_options]]
    lassign [$job eval {::list $::tpoolredis_result $::tpoolredis_options}] result options
    $job eval {::unset -nocomplain ::tpoolredis_result ::tpoolredis_options}
    # As at the top level of an interpreter: a return ends the script with
    # its own code, a break or continue out of it is an error.
    if {$code == 2 && [dict get $options -level] <= 1} {
        set code [dict get $options -code]
    }
    if {$code == 3 || $code == 4} {
        set result "invoked \"[expr {$code == 3 ? "break" : "continue"}]\" outside of a loop"
        return [list 1 $result NONE $result]
    }
    set errorCode ""
    set errorInfo ""
    if {$code == 1} {
        set errorCode [dict get $options -errorcode]
        set errorInfo [dict get $options -errorinfo]
    }
    return [list $code $result $errorCode $errorInfo]
}

proc ::tpool::redis::_stopping {} {
    variable me
    return [tsv::get [dict get $me shared] stop]
}

proc ::tpool::redis::_say {kind {message ""}} {
    variable me
    if {$kind eq "trouble"} {
        if {![dict get $me trouble]} {
            dict set me trouble 1
            thread::send -async [dict get $me serving] \
                [list ::tpool::redis::_trouble [dict get $me handle] $message]
        }
    } elseif {[dict get $me trouble]} {
        dict set me trouble 0
        thread::send -async [dict get $me serving] \
            [list ::tpool::redis::_recovered [dict get $me handle]]
    }
}

# Calls a script until Redis answers, sleeping between tries (a plain
# after: no event can end the pause early). Returns 1 with the reply in
# resultVar, or 0 once limitMs have passed; an error of the script itself
# is raised.
proc ::tpool::redis::_persist {resultVar limitMs args} {
    variable me
    variable retryMs
    variable retryMaxMs
    upvar 1 $resultVar result
    set pause $retryMs
    set until [expr {[clock milliseconds] + $limitMs}]
    while {[catch {_script [dict get $me conn] {*}$args} result options]} {
        if {[lindex [dict get $options -errorcode] 0] ne "REDIS"} {
            return -options $options $result
        }
        _say trouble $result
        if {[clock milliseconds] >= $until} {
            return 0
        }
        after $pause
        set pause [expr {min($pause * 2, $retryMaxMs)}]
    }
    _say ok
    return 1
}

proc ::tpool::redis::_workerLoop {} {
    variable me
    variable takeSeconds
    variable retryMs
    variable retryMaxMs
    set c [dict get $me conn]
    set p [dict get $me prefix]
    set sid [dict get $me sid]
    set shared [dict get $me shared]
    set index [dict get $me index]
    set leaseMs [expr {[dict get $me lease] * 1000}]
    set pause $retryMs
    while 1 {
        tsv::set $shared state$index taking
        if {[_stopping]} {
            break
        }
        if {[catch {$c call BLMOVE ${p}queue ${p}taken:$sid RIGHT LEFT $takeSeconds} id]} {
            tsv::set $shared state$index busy
            if {[_stopping]} {
                break
            }
            _say trouble $id
            after $pause
            set pause [expr {min($pause * 2, $retryMaxMs)}]
            continue
        }
        tsv::set $shared state$index busy
        set pause $retryMs
        _say ok
        if {$id eq ""} {
            continue
        }
        if {![_persist started $leaseMs start $p $id $sid [dict get $me where]]
                || ![llength $started]} {
            continue
        }
        lassign [_run [dict get $me job] [lindex $started 0]] code result errorCode errorInfo
        # The outcome is stored while the lease could still hold; past it the
        # job is back in the queue and another server runs it.
        _persist stored $leaseMs finish $p $id $sid $code $result $errorCode $errorInfo \
            [dict get $me where]
    }
    tsv::set $shared state$index gone
    _workerEnd
    thread::send -async [dict get $me keeper] ::tpool::redis::_workerGone
    thread::release
}

proc ::tpool::redis::_workerEnd {} {
    variable me
    if {[dict exists $me job]} {
        set exit [dict get $me exitcmd]
        if {$exit ne ""} {
            catch {_run [dict get $me job] $exit}
        }
        interp delete [dict get $me job]
        dict unset me job
    }
    if {[dict exists $me conn]} {
        catch {[dict get $me conn] close}
        dict unset me conn
    }
}

# ---- In the keeper thread.

proc ::tpool::redis::_keeperInit {config} {
    variable me
    set me [dict merge $config [dict create trouble 0 gone 0]]
    lassign [dict get $config target] host port ms
    set secret [dict get $config secret]
    dict set me conn [_connect $host $port $ms {*}[expr {$secret eq "" ? "" : [list $secret]}]]
    _script [dict get $me conn] renew [dict get $me prefix] [dict get $me sid] \
        [expr {[dict get $me lease] * 1000}]
}

# Renews the lease three times per lease, sweeping the queue's dead servers
# each time.
proc ::tpool::redis::_keeperLoop {} {
    variable me
    if {![dict exists $me conn]} {
        return
    }
    set leaseMs [expr {[dict get $me lease] * 1000}]
    if {[catch {_script [dict get $me conn] renew [dict get $me prefix] [dict get $me sid] \
            $leaseMs} message options]} {
        _say trouble $message
    } else {
        _say ok
    }
    dict set me timer [after [expr {max($leaseMs / 3, 1)}] ::tpool::redis::_keeperLoop]
}

proc ::tpool::redis::_workerGone {} {
    variable me
    dict incr me gone
    if {[dict get $me gone] < [dict get $me workers]} {
        return
    }
    # Jobs a worker took as it was interrupted go back to the queue.
    catch {_script [dict get $me conn] leave [dict get $me prefix] [dict get $me sid]}
    _keeperEnd
    tsv::unset [dict get $me shared]
    if {[dict get $me secret] ne ""} {
        _forget [dict get $me secret]
    }
    thread::send -async [dict get $me serving] [list ::tpool::redis::_served [dict get $me handle]]
    thread::release
}

proc ::tpool::redis::_keeperEnd {} {
    variable me
    if {[dict exists $me timer]} {
        after cancel [dict get $me timer]
    }
    if {[dict exists $me conn]} {
        catch {[dict get $me conn] close}
        dict unset me conn
    }
}
