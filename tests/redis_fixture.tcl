# A Redis server of a test's own, for the suites and examples that use
# tpool::redis: on a free loopback port, persistence off, in a fresh
# directory, stopped at the end. Every wait here has a bound.

namespace eval ::rds {
    variable seq 0
}

# A loopback port nobody listens on now.
proc ::rds::freePort {} {
    set s [socket -server {apply {{c a p} {close $c}}} -myaddr 127.0.0.1 0]
    set port [lindex [fconfigure $s -sockname] 2]
    close $s
    return $port
}

# Starts redis-server (extra words go on its command line) and returns a
# dict: port, pid, dir. Fails unless it answers within ms.
proc ::rds::start {{extra {}} {port ""} {ms 10000}} {
    variable seq
    if {$port eq ""} {
        set port [freePort]
    }
    set dir [file join [::tcltest::temporaryDirectory] redis-[pid]-[incr seq]]
    file delete -force $dir
    file mkdir $dir
    # Not under the sanitizer runtime the suites preload: redis-server is not
    # built with it. Under timeout, so that a suite that aborts leaves no
    # server running for long.
    set wrapper [exec env -u LD_PRELOAD timeout 900 redis-server --port $port \
        --bind 127.0.0.1 --save {} --appendonly no --dir $dir {*}$extra \
        > [file join $dir log] 2>@1 &]
    set srv [dict create port $port pid $wrapper dir $dir]
    set end [expr {[clock milliseconds] + $ms}]
    while {[catch {socket 127.0.0.1 $port} s]} {
        if {[clock milliseconds] > $end} {
            catch {exec kill $wrapper}
            error "redis-server on port $port did not start: [readLog $srv]"
        }
        after 20
    }
    close $s
    # The server's own process, for the tests that signal it.
    set password ""
    set at [lsearch -exact $extra --requirepass]
    if {$at >= 0} {
        set password [lindex $extra $at+1]
    }
    dict set srv pid [serverPid $port $password $end]
    return $srv
}

# The process id redis-server on port gives in INFO, read with inline
# commands on a plain socket (the package need not be loaded); by the
# deadline end (clock milliseconds) at the latest.
proc ::rds::serverPid {port password end} {
    set s [socket 127.0.0.1 $port]
    fconfigure $s -translation binary -blocking 0
    if {$password ne ""} {
        puts -nonewline $s "AUTH $password\r\n"
    }
    puts -nonewline $s "INFO server\r\n"
    flush $s
    set text ""
    while {![regexp {process_id:(\d+)} $text -> pid]} {
        if {[clock milliseconds] > $end || [eof $s]} {
            close $s
            error "redis-server on port $port gave no process id: $text"
        }
        append text [read $s]
        after 5
    }
    close $s
    return $pid
}

proc ::rds::readLog {srv} {
    set f [open [file join [dict get $srv dir] log]]
    set text [read $f]
    close $f
    return $text
}

# Stops the server and waits (at most ms) until its port refuses.
proc ::rds::stop {srv {ms 10000}} {
    catch {exec kill [dict get $srv pid]}
    set end [expr {[clock milliseconds] + $ms}]
    while {![catch {socket 127.0.0.1 [dict get $srv port]} s]} {
        close $s
        if {[clock milliseconds] > $end} {
            catch {exec kill -9 [dict get $srv pid]}
            break
        }
        after 20
    }
    file delete -force [dict get $srv dir]
}

proc ::rds::url {srv name} {
    return redis://127.0.0.1:[dict get $srv port]/$name
}

# A raw connection to the server, for looking at the keys the package keeps.
proc ::rds::raw {srv} {
    return [::tpool::redis::_connect 127.0.0.1 [dict get $srv port] 5000]
}
