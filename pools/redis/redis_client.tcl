# The client commands of tpool::redis: connect, post, wait, cancel, get and
# close. A handle belongs to the interpreter that made it; it holds one
# connection for commands and, from the first wait or post -command on, a
# subscription to the queue's "done" channel whose messages wake waits and
# call -command callbacks from the event loop.

namespace eval ::tpool::redis {
    namespace export connect post wait cancel get close serve stop
    variable handleSeq 0
    variable waitSeq 0
    # Per handle: the command connection, {host port ms ?secret?}, the key
    # prefix, the url, the outcome lifetime, the subscriber ("" when none),
    # why it was lost ("" when not), the callbacks by job id, the variables
    # of the waits in progress.
    variable conn
    variable target
    variable prefix
    variable url
    variable ttl
    variable sub
    variable lost
    variable callbacks
    variable waiters
    array set conn {}
    # A -timeout of connect: how long to connect and to wait for a reply.
    variable defaultTimeoutMs 5000
    # How long an outcome nobody collects is kept (seconds).
    variable defaultTtl 86400
    # The longest a wait sleeps between two looks at its jobs' states, in
    # case a notification went missing.
    variable waitSliceMs 500
    # How long past its -timeout a wait still waits for a reply from Redis.
    variable waitGraceMs 250
}

# Splits "redis://host?:port?/name" into {host port name}.
proc ::tpool::redis::_parseUrl {text} {
    if {![regexp {^redis://([A-Za-z0-9_.-]+)(?::([0-9]{1,5}))?/([A-Za-z0-9_.:-]+)$} $text \
            -> host port name] || ($port ne "" && ($port < 1 || $port > 65535))} {
        return -code error -errorcode {TPOOL REDIS URL} \
            "bad url \"$text\": should be redis://host?:port?/name"
    }
    if {$port eq ""} {
        set port 6379
    }
    return [list $host [scan $port %d] $name]
}

# An integer of the int range (the range every count and id of the package
# has), or Tcl's own error.
proc ::tpool::redis::_int {value} {
    if {![string is entier -strict $value]} {
        return -code error -errorcode [list TCL VALUE NUMBER] \
            "expected integer but got \"$value\""
    }
    if {$value < -2147483648 || $value > 2147483647} {
        return -code error -errorcode [list ARITH IOVERFLOW \
            "integer value too large to represent"] "integer value too large to represent"
    }
    return [expr {$value}]
}

proc ::tpool::redis::_handle {h} {
    variable conn
    if {![info exists conn($h)]} {
        return -code error -errorcode [list TCL LOOKUP THREADPOOL $h] \
            "can not find threadpool \"$h\""
    }
}

proc ::tpool::redis::_usage {line} {
    return -code error -errorcode {TCL WRONGARGS} "wrong # args: should be \"$line\""
}

proc ::tpool::redis::connect {args} {
    variable handleSeq
    variable defaultTimeoutMs
    variable defaultTtl
    set usage "tpool::redis::connect ?-password pw? ?-timeout ms? ?-ttl s? url"
    set password ""
    set ms $defaultTimeoutMs
    set life $defaultTtl
    while {[llength $args] > 1} {
        set args [lassign $args option value]
        switch -exact -- $option {
            -password {set password $value}
            -timeout {set ms [_int $value]}
            -ttl {set life [_int $value]}
            default {_usage $usage}
        }
    }
    if {[llength $args] != 1 || $ms < 0 || $life < 0} {
        _usage $usage
    }
    lassign [_parseUrl [lindex $args 0]] host port name
    set secret {}
    if {$password ne ""} {
        set secret [list [_secret $password]]
    }
    if {[catch {_connect $host $port $ms {*}$secret} c options]} {
        if {[llength $secret]} {
            _forget [lindex $secret 0]
        }
        return -code error -errorcode [dict get $options -errorcode] $c
    }
    set h tpoolredis[incr handleSeq]
    variable conn
    variable target
    variable prefix
    variable url
    variable ttl
    variable sub
    variable lost
    variable callbacks
    variable waiters
    set conn($h) $c
    set target($h) [list $host $port $ms {*}$secret]
    set prefix($h) tpool:$name:
    set url($h) [lindex $args 0]
    set ttl($h) $life
    set sub($h) ""
    set lost($h) ""
    set callbacks($h) {}
    set waiters($h) {}
    return $h
}

proc ::tpool::redis::close {args} {
    if {[llength $args] != 1} {
        _usage "tpool::redis::close handle"
    }
    set h [lindex $args 0]
    _handle $h
    variable conn
    variable target
    variable sub
    variable waiters
    catch {$conn($h) close}
    if {$sub($h) ne ""} {
        catch {$sub($h) close}
    }
    set secret [lindex $target($h) 3]
    if {$secret ne ""} {
        _forget $secret
    }
    set sleeping $waiters($h)
    foreach var {conn target prefix url ttl sub lost callbacks waiters} {
        variable $var
        unset ${var}($h)
    }
    # Waits in progress wake and find the handle gone.
    foreach var $sleeping {
        set $var 1
    }
    return
}

# Subscribes the handle to its queue's "done" channel unless it is; then
# calls back the jobs with callbacks that finished while it was not.
proc ::tpool::redis::_ensureSub {h {deadline -1}} {
    variable sub
    if {$sub($h) ne ""} {
        return
    }
    variable target
    variable prefix
    variable lost
    variable callbacks
    lassign $target($h) host port ms secret
    set ms [_limit $ms $deadline]
    set sub($h) [_subscribe $host $port $ms {*}[expr {$secret eq "" ? "" : [list $secret]}] \
        $prefix($h)done [list ::tpool::redis::_notified $h]]
    set lost($h) ""
    set ids [dict keys $callbacks($h)]
    if {[llength $ids]} {
        variable conn
        if {[catch {_script $conn($h) status $prefix($h) {*}$ids} states options]} {
            # Without this look the callbacks of the gap would never come:
            # the next try subscribes again and looks again.
            $sub($h) close
            set sub($h) ""
            return -options $options $states
        }
        foreach id $ids state $states {
            if {$state == 2} {
                after 0 [list ::tpool::redis::_notified $h message $id]
            }
        }
    }
}

# The subscriber's callback: a job finished (kind "message", text its id),
# or the subscription broke (kind "lost", text why).
proc ::tpool::redis::_notified {h kind text} {
    variable sub
    if {![info exists sub($h)]} {
        return
    }
    variable waiters
    variable callbacks
    foreach var $waiters($h) {
        set $var 1
    }
    if {$kind eq "lost"} {
        variable lost
        set lost($h) $text
        if {$sub($h) ne ""} {
            $sub($h) close
            set sub($h) ""
        }
        if {[dict size $callbacks($h)]} {
            after 1000 [list ::tpool::redis::_resubscribe $h]
        }
        return
    }
    if {![dict exists $callbacks($h) $text]} {
        return
    }
    set command [dict get $callbacks($h) $text]
    dict unset callbacks($h) $text
    if {[catch {uplevel #0 [linsert $command end $text]} message options]} {
        dict append options -errorinfo "\n    (completion callback of tpool::redis::post -command)"
        return -options $options $message
    }
}

# Subscribes again for the callbacks still pending after a lost
# subscription, every second until Redis answers.
proc ::tpool::redis::_resubscribe {h} {
    variable sub
    if {![info exists sub($h)] || $sub($h) ne ""} {
        return
    }
    if {[catch {_ensureSub $h}]} {
        after 1000 [list ::tpool::redis::_resubscribe $h]
    }
}

proc ::tpool::redis::post {args} {
    set usage "tpool::redis::post ?-detached? ?-command cmd? handle script"
    set detached 0
    set command ""
    set hasCommand 0
    while {[llength $args] > 2} {
        switch -exact -- [lindex $args 0] {
            -detached {set detached 1; set args [lrange $args 1 end]}
            -command {
                if {[llength $args] < 4} {
                    break
                }
                set hasCommand 1
                set command [lindex $args 1]
                set args [lrange $args 2 end]
            }
            default {_usage $usage}
        }
    }
    if {[llength $args] != 2 || ($detached && $hasCommand)} {
        _usage $usage
    }
    lassign $args h script
    _handle $h
    variable conn
    variable prefix
    variable ttl
    if {$hasCommand} {
        _ensureSub $h
    }
    set id [_script $conn($h) post $prefix($h) $script $ttl($h) $detached]
    if {$detached} {
        return ""
    }
    if {$hasCommand} {
        variable callbacks
        dict set callbacks($h) $id $command
    }
    return $id
}

proc ::tpool::redis::_ids {list} {
    set ids {}
    foreach id $list {
        lappend ids [_int $id]
    }
    return $ids
}

proc ::tpool::redis::wait {args} {
    set usage "tpool::redis::wait ?-timeout ms? handle jobIdList ?listVar?"
    set ms -1
    if {[lindex $args 0] eq "-timeout" && [llength $args] >= 4} {
        set ms [_int [lindex $args 1]]
        set args [lrange $args 2 end]
    }
    if {[llength $args] < 2 || [llength $args] > 3} {
        _usage $usage
    }
    lassign $args h list listVar
    _handle $h
    set ids [_ids $list]
    if {$listVar ne ""} {
        upvar 1 $listVar pendingVar
    }
    variable conn
    variable prefix
    variable lost
    variable waiters
    variable waitSeq
    variable waitSliceMs
    set deadline [expr {$ms < 0 ? -1 : [clock milliseconds] + $ms}]
    if {[llength $ids] && $ms != 0} {
        _ensureSub $h $deadline
    }
    while 1 {
        set done {}
        set pending {}
        if {[llength $ids]} {
            foreach id $ids state [_status $h $ids $deadline] {
                if {$state == 2} {
                    lappend done $id
                } elseif {$state == 1} {
                    lappend pending $id
                }
            }
        }
        set left [expr {$deadline < 0 ? $waitSliceMs : $deadline - [clock milliseconds]}]
        if {[llength $done] || ![llength $pending] || $left <= 0} {
            break
        }
        if {$lost($h) ne ""} {
            return -code error -errorcode [list REDIS IO [_address $h]] $lost($h)
        }
        set var ::tpool::redis::woken([incr waitSeq])
        set $var 0
        lappend waiters($h) $var
        # Woken by _notified (a job of the queue finished, or the
        # subscription broke), by close, or by the timer.
        set timer [after [expr {min($left, $waitSliceMs)}] [list set $var 1]]
        vwait $var
        after cancel $timer
        unset $var
        if {![info exists conn($h)]} {
            return -code error -errorcode [list TCL LOOKUP THREADPOOL $h] \
                "can not find threadpool \"$h\""
        }
        set waiters($h) [lsearch -all -inline -exact -not $waiters($h) $var]
        if {$lost($h) ne ""} {
            return -code error -errorcode [list REDIS IO [_address $h]] $lost($h)
        }
    }
    if {$listVar ne ""} {
        set pendingVar $pending
    }
    return $done
}

# The reply limit of a call made for a wait: the handle's own (full, 0 for
# none) or, with a deadline, shortly after the deadline if that is sooner.
proc ::tpool::redis::_limit {full deadline} {
    variable waitGraceMs
    if {$deadline < 0} {
        return $full
    }
    set limit [expr {max(0, $deadline - [clock milliseconds]) + $waitGraceMs}]
    return [expr {$full > 0 ? min($limit, $full) : $limit}]
}

# The states of ids (2 done, 1 queued or running, 0 unknown). With a
# deadline the reply is awaited until shortly after it at most, so that a
# Redis server that stopped answering fails the wait instead of holding it
# past its -timeout.
proc ::tpool::redis::_status {h ids deadline} {
    variable conn
    variable prefix
    variable target
    if {$deadline < 0} {
        return [_script $conn($h) status $prefix($h) {*}$ids]
    }
    set full [lindex $target($h) 2]
    $conn($h) timeout [_limit $full $deadline]
    set code [catch {_script $conn($h) status $prefix($h) {*}$ids} result options]
    $conn($h) timeout $full
    return -options $options $result
}

proc ::tpool::redis::_address {h} {
    variable target
    return [join [lrange $target($h) 0 1] :]
}

proc ::tpool::redis::cancel {args} {
    if {[llength $args] < 2 || [llength $args] > 3} {
        _usage "tpool::redis::cancel handle jobIdList ?listVar?"
    }
    lassign $args h list listVar
    _handle $h
    set ids [_ids $list]
    variable conn
    variable prefix
    variable callbacks
    set removed {}
    if {[llength $ids]} {
        set removed [_script $conn($h) cancel $prefix($h) {*}$ids]
    }
    set kept {}
    foreach id $ids {
        if {$id in $removed} {
            dict unset callbacks($h) $id
        } else {
            lappend kept $id
        }
    }
    if {$listVar ne ""} {
        upvar 1 $listVar keptVar
        set keptVar $kept
    }
    return $removed
}

proc ::tpool::redis::get {args} {
    if {[llength $args] < 2 || [llength $args] > 3} {
        _usage "tpool::redis::get handle jobId ?result?"
    }
    lassign $args h id resultVar
    _handle $h
    set id [_int $id]
    variable conn
    variable prefix
    variable url
    set outcome [_script $conn($h) collect $prefix($h) $id]
    if {![llength $outcome]} {
        return -code error -errorcode {TPOOL REDIS NOJOB} "no such job"
    }
    lassign $outcome code result errorCode errorInfo host
    if {$code == 1} {
        append errorInfo "\n    (job $id of $url($h), run on $host)"
    }
    if {[llength $args] == 3} {
        upvar 1 $resultVar resultHere
        set resultHere $result
        if {$code == 1} {
            set ::errorCode $errorCode
            set ::errorInfo $errorInfo
        }
        return $code
    }
    if {$code == 1} {
        return -code error -errorcode $errorCode -errorinfo $errorInfo $result
    }
    return -code $code $result
}
