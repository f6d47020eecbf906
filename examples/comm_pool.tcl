# Past one machine: a server that takes requests from other processes over
# tcllib's comm (remote send) and runs each one on a thread pool, answering
# asynchronously. The server's own thread only receives requests and sends
# answers, so it takes new requests while the pool works on earlier ones, and
# slow requests do not hold up quick ones.
#
#   tclsh8.6 examples/comm_pool.tcl <build dir> ?clients? ?requests?
#   tclsh8.6 examples/comm_pool.tcl <build dir> client port ?requests? ?number?
#
# The first form starts a server on a free port of 127.0.0.1, then `clients`
# client processes (default 3), each of which sends `requests` requests at
# once (default 4) and prints the answers; client 1 also sends one request
# that the server refuses and one that fails in a worker. The server prints
# what the clients printed, then a summary, and stops when every client has
# ended. The second form is one such client, for a server started by the
# first form (or by your own script).
#
# A request is `primes from to`: the number of primes n with from <= n < to.
# comm would evaluate any script a client sends; this server's eval hook
# takes the words of a request as data and refuses everything else.
source [file join [file dirname [info script]] common.tcl]
set self [file normalize [info script]]
set buildDir [example::begin comm_pool {?clients? ?requests? | client port ?requests? ?number?} 4]
if {[catch {package require comm}]} {
    example::refuse "tcllib's package comm is not installed (Debian: tcllib)"
}
fconfigure stdout -buffering line

# Each request covers the next `step` numbers: request i of client c counts
# the primes in [step * ((c - 1) * requests + i), step * (... + 1)).
set step 25000

# The work of a request, defined in every pool worker. Not a proc of the
# server's own interpreter: a client can only reach it through the pool.
set work {
    proc countPrimes {from to} {
        # Checked here, where the numbers are used: with a word that is not
        # a number, `$n < $to` would compare strings and never end.
        if {![string is entier -strict $from] || ![string is entier -strict $to]} {
            error "primes: from and to must be integers, not \"$from\" and \"$to\""
        }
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

    # One request: its outcome goes back to the server thread, which answers
    # the client. A job that fails answers with its error.
    proc job {server key from to} {
        set code [catch {countPrimes $from $to} result options]
        set details {}
        if {$code == 1} {
            set details [list [dict get $options -errorcode] [dict get $options -errorinfo]]
        }
        thread::send -async $server [list answer $key [thread::id] $code $result {*}$details]
    }
}

# --- the client --------------------------------------------------------------

# Called by comm with the outcome of request i: -code, -result and others.
proc answered {i args} {
    set ::answers($i) [list [dict get $args -code] [dict get $args -result]]
}

proc client {port requests number} {
    # Nothing may wait for ever: every vwait below serves this timer.
    after 30000 [list apply {{number} {
        puts stderr "client $number: timed out"
        exit 1
    }} $number]
    set sent {}
    set base [expr {($number - 1) * $requests}]
    for {set i 0} {$i < $requests} {incr i} {
        lappend sent [list primes [expr {$::step * ($base + $i)}] [expr {$::step * ($base + $i + 1)}]]
    }
    if {$number == 1} {
        lappend sent {exit 1} {primes 10 ten}
    }
    # All requests at once: each answer arrives through the callback, in
    # whatever order the pool finishes them.
    set i 0
    foreach request $sent {
        if {[catch {::comm::comm send -command [list answered [incr i]] $port {*}$request} msg]} {
            puts stderr "client $number: $msg"
            exit 1
        }
    }
    while {[array size ::answers] < [llength $sent]} {
        vwait ::answers
    }
    set total 0
    set i 0
    foreach request $sent {
        lassign $::answers([incr i]) code result
        if {$code == 0} {
            lassign $request - from to
            puts "client $number: \[$from, $to) holds $result primes"
            incr total $result
        } else {
            puts "client $number: \"$request\" failed: $result"
        }
    }
    puts "client $number: $total primes in its ranges"
}

if {[lindex $argv 1] eq "client"} {
    if {[llength $argv] < 3} {
        example::refuse "client needs the port of the server"
    }
    client [example::intArg 2 port {} 1 65535] [example::intArg 3 requests 4 1 25] \
        [example::intArg 4 number 1 1 8]
    exit 0
}
if {[llength $argv] > 3} {
    example::refuse "too many arguments: [lrange $argv 3 end]"
}

# --- the server --------------------------------------------------------------

set clients [example::intArg 1 clients 3 1 8]
set requests [example::intArg 2 requests 4 1 25]

# The server ends by itself after a minute at the latest.
after 60000 {puts stderr "comm_pool: timed out"; exit 1}

set pool [tpool::create -maxworkers 4 -initcmd $work]

# comm's default channel listens on a free port of 127.0.0.1 only.
set port [::comm::comm self]

# Requests waiting for the pool, by key: the future that answers each.
set requestSeq 0
array set futures {}
set answered 0
set failed 0
set refused 0
set byWorker [dict create]

# Every remote command comes through here first, as the list `buffer` of
# the words sent. comm goes on to evaluate them as a script unless the hook
# fails or ends with `return -code return`: this one takes a request apart
# as a list instead, so nothing a client sends is ever evaluated.
::comm::comm hook eval {
    return -code return [request $buffer]
}

# Every request is answered through a future: comm sends the answer when
# the future is redeemed, here at once for a refusal, else when the job is
# done.
proc request {buffer} {
    set future [::comm::comm return_async]
    set words [concat {*}$buffer]
    if {[catch {llength $words} n] || $n != 3 || [lindex $words 0] ne "primes"} {
        incr ::refused
        set message "refused: this server runs only \"primes from to\""
        lappend ::errorsSent $message
        $future return -code 1 $message
        return
    }
    lassign $words - from to
    set ::futures([incr ::requestSeq]) $future
    tpool::post -detached -nowait $::pool [list job [thread::id] $::requestSeq $from $to]
}

# A job's outcome, sent by the worker that ran it. comm sends the client
# the errorCode and errorInfo of the server's interpreter with an error.
proc answer {key worker code result {errorCode NONE} {errorInfo ""}} {
    set future $::futures($key)
    unset ::futures($key)
    incr ::answered
    dict incr ::byWorker $worker
    if {$code == 1} {
        incr ::failed
        lappend ::errorsSent $result
        set ::errorCode $errorCode
        set ::errorInfo $errorInfo
    }
    $future return -code $code $result
}

# comm also reports each error it sends to a client as a background error
# of the server: those are expected, anything else is shown.
set errorsSent {}
proc bgerror {message} {
    set at [lsearch -exact $::errorsSent $message]
    if {$at >= 0} {
        set ::errorsSent [lreplace $::errorsSent $at $at]
    } else {
        puts stderr "server: $message\n$::errorInfo"
    }
}

# The clients, each in a process of its own; what they print is passed on.
set running 0
proc clientOutput {chan} {
    if {[gets $chan line] >= 0} {
        puts $line
    } elseif {[eof $chan]} {
        fconfigure $chan -blocking 1
        if {[catch {close $chan} msg]} {
            puts "a client failed: $msg"
        }
        incr ::running -1
    }
}
for {set c 1} {$c <= $clients} {incr c} {
    set chan [open |[list [info nameofexecutable] $self $buildDir client $port $requests $c 2>@1] r]
    fconfigure $chan -blocking 0 -buffering line
    fileevent $chan readable [list clientOutput $chan]
    incr running
}
puts "server: comm port $port on 127.0.0.1, $clients clients, a pool of up to 4 workers"
while {$running > 0} {
    vwait running
}

tpool::release $pool
puts "server: $requestSeq requests run on [dict size $byWorker] workers, $answered answered\
      ($failed with an error), [expr {$requestSeq - $answered}] unanswered; $refused refused"
