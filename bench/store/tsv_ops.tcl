# Cost per operation of tsv::set, tsv::get and tsv::incr: in one thread, and
# with 1, 2 and 4 threads working at once on arrays of their own (in
# different buckets) or all on one array (one bucket, contended).
#   tclsh8.6 bench/store/tsv_ops.tcl ?library? ?operations per thread?
# Without a library path the package is found with package require.

lassign $argv lib count
if {$lib ne ""} {
    load [file normalize $lib] Thread
} else {
    package require Thread
}
if {$count eq ""} {
    set count 200000
}

# Arrays of the separate runs; their names hash to four different buckets.
set separate {benchA1 benchB2 benchC3 benchD4}
set buckets {}
foreach a $separate {
    set h 0
    foreach c [lrange [split $a ""] 1 end] {
        scan $c %c code
        set h [expr {(9 * $h + $code) & 0xffffffff}]
    }
    lappend buckets [expr {(9 * $h) % 31}]
}
if {[llength [lsort -unique $buckets]] != 4} {
    error "bench arrays share buckets: $buckets"
}

array set body {
    set  {tsv::set $a k 12345}
    get  {tsv::get $a k}
    incr {tsv::incr $a k}
}

proc oneThread {op count} {
    set a benchSolo
    tsv::set $a k 0
    set script [string map [list {$a} $a] $::body($op)]
    # Warm up: element record, hash entries and the bucket lock exist.
    time $script 1000
    set us [lindex [time $script $count] 0]
    tsv::unset $a
    return $us
}

# Wall time per operation over all threads, each doing count operations on
# its array (its own, or the shared one); the threads start together.
proc threaded {op count threads shared} {
    set ids {}
    for {set i 0} {$i < $threads} {incr i} {
        set a [expr {$shared ? "benchShared" : [lindex $::separate $i]}]
        tsv::set $a k 0
        lappend ids [thread::create]
        thread::send [lindex $ids end] [list set ::script [string map [list {$a} $a] $::body($op)]]
        thread::send [lindex $ids end] {time $::script 1000}
    }
    tsv::set benchGo go 0
    set ::finished 0
    foreach t $ids {
        thread::send -async $t [list apply {{count} {
            while {![tsv::get benchGo go]} {}
            time $::script $count
        }} $count] ::done($t)
    }
    set start [clock microseconds]
    tsv::set benchGo go 1
    foreach t $ids {
        if {![info exists ::done($t)]} {
            set timeout [after 120000 [list set ::done($t) timeout]]
            vwait ::done($t)
            after cancel $timeout
        }
    }
    set elapsed [expr {[clock microseconds] - $start}]
    foreach t $ids {
        thread::release -wait $t
    }
    unset ::done
    foreach a [tsv::names bench*] {
        tsv::unset $a
    }
    return [expr {double($elapsed) / ($count * $threads)}]
}

puts [format "%-12s %-28s %10s" operation setting us/op]
foreach op {set get incr} {
    puts [format "%-12s %-28s %10.3f" tsv::$op "1 thread, alone" [oneThread $op $count]]
    foreach threads {1 2 4} {
        foreach shared {0 1} {
            set setting "$threads thread(s), [expr {$shared ? {one array} : {own arrays}}]"
            set us [threaded $op [expr {$count / $threads}] $threads $shared]
            puts [format "%-12s %-28s %10.3f" tsv::$op $setting $us]
        }
    }
}
