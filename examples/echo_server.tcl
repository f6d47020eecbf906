# A threaded TCP echo server: this thread accepts connections and hands each
# one to a worker thread with thread::transfer; the worker echoes every line
# back until the client closes the connection.
#
#   tclsh8.6 examples/echo_server.tcl <build dir>                (try it)
#   tclsh8.6 examples/echo_server.tcl <build dir> port           (serve)
#   tclsh8.6 examples/echo_server.tcl <build dir> client port    (talk to it)
#
# Without a port the server starts on a free port of 127.0.0.1, three client
# threads talk to it at the same time, and the run ends once they are done.
# With a port (0 picks a free one) it serves on 127.0.0.1 until its standard
# input ends (Ctrl-D), printing "listening on 127.0.0.1 port N" first. From
# another terminal, `client N` sends each line of its standard input to port
# N of 127.0.0.1 and prints what comes back, until its input ends.
source [file join [file dirname [info script]] common.tcl]
example::begin echo_server {?port | client port?} 2
fconfigure stdout -buffering line

# The client: one line out, one line back, each answer awaited at most 5 s.
proc client {port} {
    if {[catch {socket 127.0.0.1 $port} sock]} {
        puts stderr "echo_server: can't connect to 127.0.0.1 port $port: $sock"
        exit 1
    }
    fconfigure $sock -blocking 0 -buffering line -translation lf
    fileevent $sock readable {set ::readable 1}
    while {[gets stdin line] >= 0} {
        puts $sock $line
        set timer [after 5000 {set ::readable timeout}]
        while {[gets $sock reply] < 0} {
            if {[eof $sock]} {
                puts stderr "echo_server: the server closed the connection"
                exit 1
            }
            vwait ::readable
            if {$::readable eq "timeout"} {
                puts stderr "echo_server: no answer within 5 s"
                exit 1
            }
        }
        after cancel $timer
        puts $reply
    }
    close $sock
}

if {[lindex $argv 1] eq "client"} {
    if {[llength $argv] != 3} {
        example::refuse "client needs the port of the server"
    }
    client [example::intArg 2 port {} 1 65535]
    exit 0
}
if {[llength $argv] > 2} {
    example::refuse "too many arguments: [lrange $argv 2 end]"
}
set serving [expr {[llength $argv] > 1}]
set port [example::intArg 1 port 0 0 65535]

# The workers. A channel arrives without event handlers, so serve sets them
# up in the worker once the channel is there.
set workers {}
for {set w 1} {$w <= 2} {incr w} {
    lappend workers [thread::create {
        proc serve {sock acceptor} {
            fconfigure $sock -buffering line -blocking 0 -translation lf
            set ::lines($sock) 0
            fileevent $sock readable [list echo $sock $acceptor]
        }
        proc echo {sock acceptor} {
            if {[catch {gets $sock line} n] || ($n < 0 && [eof $sock])} {
                catch {close $sock}
                thread::send -async $acceptor [list closed [thread::id] $::lines($sock)]
                unset ::lines($sock)
            } elseif {$n >= 0 && ![catch {puts $sock $line}]} {
                incr ::lines($sock)
            }
        }
        thread::wait
    }]
}

proc workerNumber {tid} {
    expr {[lsearch $::workers $tid] + 1}
}

# Inside this callback Tcl still holds the new socket, so it cannot move
# yet: the hand-over runs from a timer event, once the callback returned.
proc accept {sock host port} {
    after 0 [list handOver $sock $host $port]
}

# Round robin over the workers.
set connections 0
proc handOver {sock host port} {
    set worker [lindex $::workers [expr {$::connections % [llength $::workers]}]]
    incr ::connections
    thread::transfer $worker $sock
    thread::send -async $worker [list serve $sock [thread::id]]
    puts "connection $::connections from $host:$port handed to worker [workerNumber $worker]"
}

set closedCount 0
proc closed {worker lines} {
    puts "worker [workerNumber $worker] echoed $lines lines, then the client closed the connection"
    incr ::closedCount
    set ::event closed
}

if {[catch {socket -server accept -myaddr 127.0.0.1 $port} server]} {
    example::fail "can't listen on 127.0.0.1 port $port: $server"
}
set port [lindex [fconfigure $server -sockname] 2]

if {$serving} {
    puts "listening on 127.0.0.1 port $port"
    fileevent stdin readable {
        if {[gets stdin line] < 0 && [eof stdin]} {
            set stop 1
        }
    }
    vwait stop
} else {
    # vwait serves events, so this timer ends a run that got stuck.
    after 30000 {puts stderr "echo_server: timed out"; exit 1}
    puts "echo server on 127.0.0.1 port $port with [llength $workers] workers"
    set main [thread::id]
    set clients 3
    # Each client thread reports what came back, then ends.
    proc clientDone {client lines} {
        set ::replies($client) $lines
        set ::event reply
    }
    set clientThreads {}
    for {set c 1} {$c <= $clients} {incr c} {
        lappend clientThreads [thread::create -joinable [string map [list @c $c @port $port @main $main] {
            set sock [socket 127.0.0.1 @port]
            fconfigure $sock -buffering line -translation lf
            set replies {}
            foreach line {"hello from client @c" "@c squared is [expr {@c * @c}]" bye} {
                puts $sock [subst $line]
                lappend replies [gets $sock]
            }
            close $sock
            thread::send -async @main [list clientDone @c $replies]
        }]]
    }
    # Both the clients' and the workers' reports set ::event.
    while {[array size replies] < $clients || $closedCount < $clients} {
        vwait ::event
    }
    foreach t $clientThreads {
        thread::join $t
    }
    for {set c 1} {$c <= $clients} {incr c} {
        puts "client $c got back: [join $replies($c) { | }]"
    }
}

close $server
foreach worker $workers {
    thread::release -wait $worker
}
