# Benchmark runner: measures every workload of the package beside its floor
# (the same work with plain Tcl and C++), each in fresh processes, several
# runs each, and prints the medians as a Markdown table followed by one JSON
# line per row. bench/run.sh builds what this needs and calls it.
#   tclsh8.6 run.tcl --lib <libthread.so> --floors <dir> ?--quick? ?--runs n?
#                    ?--only glob? ?--timeout seconds? ?--budget seconds?
# A row whose commands are not built yet is reported as "n/a (not built)".

namespace eval run {
    variable here [file dirname [file normalize [info script]]]
    variable options [dict create -lib "" -floors "" -quick 0 -runs 5 -only * -timeout 300 \
        -budget 0]
    variable deadline 0
    variable cores 1
    variable results [dict create]
}

proc run::usage {} {
    puts stderr "usage: tclsh8.6 run.tcl --lib <libthread.so> --floors <dir>\
        ?--quick? ?--runs n? ?--only glob? ?--timeout seconds? ?--budget seconds?"
    exit 2
}

proc run::parseArgs {argv} {
    variable options
    set given {}
    while {[llength $argv]} {
        set argv [lassign $argv word]
        switch -- $word {
            --quick {
                dict set options -quick 1
            }
            --lib - --floors - --runs - --only - --timeout - --budget {
                if {![llength $argv]} usage
                set argv [lassign $argv value]
                dict set given [string range $word 1 end] $value
            }
            default usage
        }
    }
    # Quick mode: one run each, short bounds, unless said otherwise.
    if {[dict get $options -quick]} {
        set options [dict merge $options {-runs 1 -timeout 30 -budget 200}]
    }
    set options [dict merge $options $given]
    foreach key {-lib -floors} {
        if {[dict get $options $key] eq ""} usage
        dict set options $key [file normalize [dict get $options $key]]
    }
    foreach {key least} {-runs 1 -timeout 1 -budget 0} {
        set value [dict get $options $key]
        if {![string is integer -strict $value] || $value < $least} usage
    }
}

proc run::coreCount {} {
    if {![catch {exec nproc} n] && [string is integer -strict $n]} {
        return $n
    }
    return 1
}

# Iteration count: the first for a full run, the second for --quick.
proc run::n {full quick} {
    variable options
    return [expr {[dict get $options -quick] ? $quick : $full}]
}

# 100000 as 100,000.
proc run::commas {n} {
    regsub -all {\d(?=(\d{3})+$)} $n {&,} n
    return $n
}

# The rows, in the order printed. Each: id, workload, our side, our unit,
# floor, floor unit, target. Sides: {tcl workload arg...} runs measure.tcl,
# {exe program arg...} a floor program; floors may also be {same} (the
# figure's own second value), {from id expression} (computed from another
# row's floor median, as $floor) or {const value}.
proc run::rows {} {
    variable cores
    variable options
    set rows {}
    lappend rows [list send.sync {sync send round trip: thread::send $t {set x 1}} \
        [list tcl send_sync [n 20000 200]] {µs per round trip} \
        [list exe send_floor sync [n 20000 200]] {µs per round trip} {<= 1.5}]
    lappend rows [list send.async {async send throughput: thread::send -async $t {incr ::n}} \
        [list tcl send_async [n 200000 2000]] {messages/s} \
        [list exe send_floor async [n 200000 2000]] {messages/s} {>= 0.8}]
    lappend rows [list cancel {cancel latency: thread::cancel $t of a loop until its sync sender has the error} \
        [list tcl cancel_latency [n 2000 20]] {µs per cancel} \
        {same} {µs per sync round trip} {<= 3}]
    foreach kind {mutex cond} {
        lappend rows [list cancel.$kind "cancel of a wait: thread::cancel \$t blocked in a $kind wait until its sync sender has the error" \
            [list tcl cancel_wait $kind [n 2000 20]] {µs per cancel} \
            {same} {µs per sync round trip} {<= 3}]
    }
    lappend rows [list lock.contended {contended lock: thread::mutex lock + unlock by 2 threads on one mutex (waits checked for cycles)} \
        [list tcl contended mutex [n 200000 2000]] {ns per pair} \
        [list tcl mutex_floor [n 1000000 10000]] {ns per pair, one thread (uncontended)} report]
    set others [n 1000 20]
    lappend rows [list registry.lookup "thread::exists + thread::configure on the oldest thread, $others idle threads after it" \
        [list tcl registry_lookup $others [n 200000 2000]] {µs per pair} \
        {same} {µs per pair, no other thread} {<= 1.5}]
    lappend rows [list registry.cancel "thread::cancel in a loop, of an idle thread older than $others idle threads" \
        [list tcl registry_cancel $others [n 20000 200]] {µs per cancel} \
        {same} {µs per cancel, no other thread} {<= 1.5}]
    lappend rows [list registry.send "sync send round trip to the main thread from a thread, $others idle threads after both" \
        [list tcl registry_send $others [n 20000 200]] {µs per round trip} \
        {same} {µs per round trip, no other thread} {<= 3}]
    lappend rows [list counter {shared counter: tsv::incr a k, 1 thread} \
        [list tcl counter [n 2000000 20000]] {ns per op} \
        [list tcl command_floor [n 2000000 20000]] {ns per call} {<= 2.5}]
    foreach {layout counts} {distinct {2 4} one {2 4 8}} {
        foreach threads $counts {
            if {$layout eq "distinct"} {
                set label "shared counter scaling: $threads threads, own array each"
                set target {>= 0.75}
                set floorUnit {ops/s (1 thread × threads)}
                if {$threads > $cores} {
                    set target "report (only $cores cores)"
                }
            } else {
                set label "shared counter scaling: $threads threads, one array"
                set target [expr {$threads == 4 ? {>= 0.6} : {>= 0.5}}]
                set floorUnit {ops/s (1 thread)}
            }
            lappend rows [list counter.$layout.$threads $label \
                [list tcl counter_scale $layout $threads [n 1000000 10000]] {ops/s} \
                {same} $floorUnit $target]
        }
    }
    # A million items: fewer, and the floor's figure swings with how its
    # two threads happen to meet at the start.
    lappend rows [list queue {queue: tsv::lappend producer, tsv::lpop consumer} \
        [list tcl queue [n 1000000 1000] lappend] {items/s} \
        [list exe queue_floor [n 1000000 1000]] {items/s} report]
    lappend rows [list queue.lpush {queue: tsv::lpush q k x end producer, tsv::lpop consumer} \
        [list tcl queue [n 1000000 1000] lpush] {items/s} \
        [list exe queue_floor [n 1000000 1000]] {items/s} {>= 0.3}]
    # A look at the head after taking one must not cost a move of the rest.
    set long [n 100000 1000]
    lappend rows [list list.head "list head: tsv::lpop + tsv::lindex q k 0 at $long elements ÷ at 100" \
        [list tcl list_head 100 $long [n 200000 1000]] "µs per pair at $long elements" \
        {same} {µs per pair at 100 elements} {<= 1.5}]
    lappend rows [list bqueue {blocking queue: tsv::bpush producer (limit 100), tsv::bpop consumer} \
        [list tcl bqueue [n 100000 1000] 100] {items/s} \
        [list exe bqueue_floor [n 100000 1000] 100] {items/s} {>= 0.25}]
    lappend rows [list bqueue.wake {blocking queue wake-up: tsv::bpush/tsv::bpop ping-pong, both sides blocked} \
        [list tcl bqueue_wake [n 20000 200]] {µs per round trip (2 wake-ups)} \
        {same} {µs per thread::send round trip} {<= 1.5}]
    # Threads blocked in tsv::bpop on keys of the bucket that the measured
    # commands use, none of which changes: the cost with them over the cost
    # before them, in one process. A thousand threads start in about a
    # second and take half a GiB.
    set waiters [n 1000 20]
    lappend rows [list waiters.incr "tsv::incr z c while $waiters threads wait in tsv::bpop on other keys of its bucket" \
        [list tcl waiters_incr $waiters [n 1000000 20000]] {ns per op} \
        {same} {ns per op, before any wait} {<= 1.5}]
    lappend rows [list waiters.handover "tsv::lpush to tsv::bpop hand-over while $waiters threads wait on other keys of its bucket" \
        [list tcl waiters_handover $waiters [n 20000 200]] {µs per hand-over} \
        {same} {µs per hand-over, before any wait} {<= 1.5}]
    lappend rows [list pool.trivial {pool: trivial jobs on 4 workers, post + wait + get} \
        [list tcl pool_trivial [n 20000 200]] {jobs/s} \
        {from send.sync {1e6 / $floor}} {round trips/s (floor)} {>= 0.5}]
    # Without the package, its floor or a redis-server the row is "not
    # built" on our side alone: there is then no floor to measure either.
    set redisFloor [list tcl redis_floor [n 20000 200]]
    if {[glob -nocomplain -directory [file dirname [dict get $options -lib]] tpoolredis*] eq ""
            || ![file executable [file join [dict get $options -floors] redis_floor]]
            || [auto_execok redis-server] eq ""} {
        set redisFloor {const ""}
    }
    lappend rows [list redis.trivial {tpool::redis: trivial jobs through a local Redis, 4 workers in one serving process, post + wait + get} \
        [list tcl redis_trivial [n 20000 200]] {jobs/s} \
        $redisFloor {jobs/s (same Redis commands from C++)} {>= 0.5}]
    foreach workers {1 2 4} {
        lappend rows [list pool.cpu.$workers "CPU-bound jobs on $workers worker[expr {$workers > 1 ? "s" : ""}]" \
            [list tcl pool_cpu $workers [n 400000 2000]] {ms for 12 jobs} \
            [list exe pool_cpu_floor $workers [n 400000 2000]] {ms on bare threads} {<= 1.2}]
    }
    lassign [list [n 100000 1000] 10] large small
    lappend rows [list pool.cancel "pool: tpool::cancel of the oldest queued job, [commas $large] queued vs $small" \
        [list tcl pool_cancel $large $small [n 200 4] 100] "µs per cancel ([commas $large] queued)" \
        {same} "µs per cancel ($small queued)" {<= 1.5}]
    lappend rows [list thread.start {thread start: thread::create -joinable {} + thread::join} \
        [list tcl thread_start [n 300 5]] {µs per thread} \
        [list exe thread_start_floor [n 300 5]] {µs per thread} {<= 1.2}]
    set idle [n 100 10]
    lappend rows [list memory.idle "memory per idle thread ($idle threads in thread::wait)" \
        [list tcl idle_memory $idle] {KiB each} \
        [list exe idle_memory_floor $idle] {KiB each} {<= 1.2}]
    set elements [n 1000000 10000]
    lappend rows [list memory.array "shared array memory ($elements small elements)" \
        [list tcl array_memory $elements] {bytes per element} \
        [list exe hash_floor $elements] {bytes per element} {<= 1.5}]
    lappend rows [list semaphore {semaphore: thread::semaphore acquire + release, uncontended} \
        [list tcl semaphore [n 1000000 10000]] {ns per pair} \
        [list tcl mutex_floor [n 1000000 10000]] {ns per mutex lock + unlock} {<= 1.5}]
    foreach op {get set} {
        foreach {depth width} {1 10 1 100 3 10 3 100} {
            lappend rows [list keyl.$op.$depth.$width \
                "keyed list: keyl$op by path, depth $depth, width $width" \
                [list tcl keyl $op $depth $width [n 200000 2000]] {ns per op} \
                [list tcl dict_floor $op $depth $width [n 200000 2000]] "ns per dict $op" report]
        }
    }
    return $rows
}

# Runs one side once; returns {ok values} or {status message}.
proc run::measureOnce {side} {
    variable options
    variable here
    variable deadline
    set rest [lassign $side kind]
    switch -- $kind {
        tcl {
            set command [list [info nameofexecutable] [file join $here measure.tcl] \
                [dict get $options -lib] [dict get $options -floors] {*}$rest]
        }
        exe {
            set rest [lassign $rest program]
            set command [list [file join [dict get $options -floors] $program] {*}$rest]
        }
    }
    set limit [dict get $options -timeout]
    if {$deadline} {
        set left [expr {$deadline - [clock seconds]}]
        if {$left <= 0} {
            return [list skipped "the run's time budget of [dict get $options -budget] s is spent"]
        }
        set limit [expr {min($limit, $left)}]
    }
    set out ""
    if {[catch {exec timeout -k 5 $limit {*}$command 2>@1} out opts]} {
        set code [lindex [dict get $opts -errorcode] 2]
        if {$code in {124 137}} {
            return [list "timed out" "no answer within $limit s"]
        }
        regsub {\n?child process exited abnormally$} $out {} out
        return [list failed [failureLine $out]]
    }
    foreach line [split $out \n] {
        if {[regexp {^RESULT ([-+.0-9eE ]+)$} $line -> values]} {
            return [list ok $values]
        }
        if {[regexp {^NA (\S+) ?(.*)$} $line -> kind message]} {
            return [list [expr {$kind eq "not-built" ? "not built" : "failed"}] $message]
        }
    }
    return [list failed "no RESULT line in: [string range $out 0 200]"]
}

# The line that best says why a process failed: a sanitizer's report if
# there is one, else the last line it printed.
proc run::failureLine {output} {
    set lines [split [string trim $output] \n]
    set report [lsearch -inline -regexp $lines {Sanitizer|runtime error}]
    return [expr {$report ne "" ? [string trim $report] : [lindex $lines end]}]
}

proc run::median {values} {
    set sorted [lsort -real $values]
    set count [llength $sorted]
    set middle [expr {$count / 2}]
    if {$count % 2} {
        return [lindex $sorted $middle]
    }
    return [expr {([lindex $sorted $middle-1] + [lindex $sorted $middle]) / 2.0}]
}

# Measures one row: our side and its floor in alternate runs, so that a
# drift of the machine's speed touches both alike.
proc run::measureRow {row} {
    variable options
    variable results
    lassign $row id label ours oursUnit floor floorUnit target
    set oursRuns {}
    set floorRuns {}
    set status ok
    set message ""
    set floorKind [lindex $floor 0]
    for {set r 0} {$r < [dict get $options -runs]} {incr r} {
        if {$status eq "ok"} {
            lassign [measureOnce $ours] outcome values
            if {$outcome eq "ok"} {
                lappend oursRuns [lindex $values 0]
                if {$floorKind eq "same"} {
                    lappend floorRuns [lindex $values 1]
                }
            } else {
                set status $outcome
                set message $values
            }
        }
        if {$floorKind in {tcl exe}} {
            lassign [measureOnce $floor] outcome values
            if {$outcome ne "ok"} {
                set status "floor $outcome"
                set message $values
                break
            }
            lappend floorRuns [lindex $values 0]
        }
    }
    set oursFigure [expr {[llength $oursRuns] && $status eq "ok" ? [median $oursRuns] : ""}]
    switch -- $floorKind {
        const {set floorFigure [lindex $floor 1]}
        from {
            lassign $floor - source expression
            set floorFigure ""
            if {[dict exists $results $source floor] && [dict get $results $source floor] ne ""} {
                set floorFigure [apply [list floor [list expr $expression]] \
                    [dict get $results $source floor]]
            }
        }
        default {set floorFigure [expr {[llength $floorRuns] ? [median $floorRuns] : ""}]}
    }
    set ratio ""
    if {$oursFigure ne "" && $floorFigure ne "" && $floorFigure != 0} {
        set ratio [expr {double($oursFigure) / $floorFigure}]
    }
    dict set results $id [dict create id $id workload $label \
        ours $oursFigure oursUnit $oursUnit oursRuns $oursRuns \
        floor $floorFigure floorUnit $floorUnit floorRuns $floorRuns \
        ratio $ratio target $target met [targetMet $ratio $target] \
        status $status message $message]
}

# 1 or 0 for a target of the form "<= x" or ">= x"; "" for a report-only
# row or a row without a ratio.
proc run::targetMet {ratio target} {
    lassign $target op limit
    if {$ratio eq "" || $op ni {<= >=}} {
        return ""
    }
    return [expr "\$ratio $op \$limit"]
}

proc run::figure {value} {
    if {$value eq ""} {
        return ""
    }
    set magnitude [expr {abs($value)}]
    if {$magnitude >= 100} {
        return [format %.0f $value]
    } elseif {$magnitude >= 10} {
        return [format %.1f $value]
    }
    return [format %.2f $value]
}

proc run::cell {text} {
    return [string map {| \\|} $text]
}

proc run::printTable {ids} {
    variable results
    puts "| workload | our figure | floor | ratio | target | met |"
    puts "|---|---|---|---|---|---|"
    foreach id $ids {
        set r [dict get $results $id]
        set ours "[figure [dict get $r ours]] [dict get $r oursUnit]"
        switch -glob -- [dict get $r status] {
            ok {}
            "not built" {set ours "n/a (not built)"}
            default {set ours "n/a ([dict get $r status])"}
        }
        set floor "[figure [dict get $r floor]] [dict get $r floorUnit]"
        if {[dict get $r floor] eq ""} {
            set floor n/a
        }
        set target [string map {<= ≤ >= ≥} [dict get $r target]]
        set met [dict get {1 yes 0 no {} —} [dict get $r met]]
        puts "| [cell [dict get $r workload]] | [cell $ours] | [cell $floor] |\
            [figure [dict get $r ratio]] | [cell $target] | $met |"
    }
}

proc run::jsonString {text} {
    set escaped [string map {\\ \\\\ \" \\\" \n \\n \r \\r \t \\t} $text]
    regsub -all {[\x00-\x1f]} $escaped {} escaped
    return "\"$escaped\""
}

proc run::jsonNumber {value} {
    if {$value eq ""} {
        return null
    }
    return [format %.6g $value]
}

proc run::jsonLine {r} {
    variable cores
    variable options
    set fields {}
    foreach key {id workload} {
        lappend fields "[jsonString $key]:[jsonString [dict get $r $key]]"
    }
    lappend fields "\"ours\":[jsonNumber [dict get $r ours]]"
    lappend fields "\"ours_unit\":[jsonString [dict get $r oursUnit]]"
    lappend fields "\"floor\":[jsonNumber [dict get $r floor]]"
    lappend fields "\"floor_unit\":[jsonString [dict get $r floorUnit]]"
    lappend fields "\"ratio\":[jsonNumber [dict get $r ratio]]"
    lappend fields "\"target\":[jsonString [dict get $r target]]"
    lappend fields "\"met\":[dict get {1 true 0 false {} null} [dict get $r met]]"
    lappend fields "\"status\":[jsonString [dict get $r status]]"
    if {[dict get $r message] ne ""} {
        lappend fields "\"message\":[jsonString [dict get $r message]]"
    }
    foreach {key name} {oursRuns ours_runs floorRuns floor_runs} {
        set numbers [lmap v [dict get $r $key] {jsonNumber $v}]
        lappend fields "[jsonString $name]:\[[join $numbers ,]\]"
    }
    lappend fields "\"runs\":[dict get $options -runs]"
    lappend fields "\"cores\":$cores"
    return "{[join $fields ,]}"
}

proc run::main {argv} {
    variable options
    variable cores
    variable results
    variable deadline
    parseArgs $argv
    set cores [coreCount]
    if {[dict get $options -budget] > 0} {
        set deadline [expr {[clock seconds] + [dict get $options -budget]}]
    }
    set ids {}
    foreach row [rows] {
        set id [lindex $row 0]
        if {![string match [dict get $options -only] $id]} {
            continue
        }
        puts stderr "measuring $id ..."
        measureRow $row
        lappend ids $id
    }
    set mode [expr {[dict get $options -quick] ? "quick (figures are not meaningful)" : "full"}]
    puts "Benchmarks, Tcl [info patchlevel] on [exec uname -m]:\
        $cores cores, median of [dict get $options -runs] run(s), $mode mode"
    puts ""
    printTable $ids
    puts ""
    foreach id $ids {
        puts [jsonLine [dict get $results $id]]
    }
}

run::main $argv
