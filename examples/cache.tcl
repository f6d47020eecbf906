# A shared cache guarded by tsv::lock: several threads look values up in one
# least-recently-used cache of bounded size, computing the missing ones.
#
#   tclsh8.6 examples/cache.tcl <build dir> ?threads? ?lookups? ?capacity?
#
# The cache is the shared array `cache`: value,<key> holds each cached
# value, and `order` lists the cached keys, most recently used first. A
# lookup reads and changes both, and so does an eviction; each tsv:: command
# is atomic on its own, but only tsv::lock makes the sequence atomic, so that
# no thread sees a key in `order` without its value, evicts a key twice or
# computes a key that another thread has just cached.
source [file join [file dirname [info script]] common.tcl]
example::begin cache {?threads? ?lookups? ?capacity?} 3
# Bounded, so that no argument can start threads or work without end.
# The maxima finish in a few seconds on two cores (the lookups take
# turns on one lock, so more cores do not make them faster).
set threadCount [example::intArg 1 threads 4 1 16]
set lookups [example::intArg 2 lookups 400 0 10000]
set capacity [example::intArg 3 capacity 24 1 1000]
set keyRange 40

# The waits below serve events, so this timer ends a run that got stuck.
after 60000 {puts stderr "cache: timed out"; exit 1}

tsv::array reset cache [list order {} capacity $capacity]
tsv::array reset stats {hits 0 misses 0 evictions 0 wrong 0}

set cacheProcs {
    # The value to cache: the sum of the decimal digits of 7**key, slow
    # enough to be worth keeping (tens of microseconds).
    proc compute {key} {
        set sum 0
        foreach digit [split [expr {7 ** ($key * 10)}] ""] {incr sum $digit}
        return $sum
    }

    # Returns the cached value of key, computing and caching it on a miss.
    # The value is computed under the lock too: a second thread asking for
    # the same key waits and then finds it cached, instead of computing it
    # again. (A cache of very slow values would mark the key as pending and
    # compute outside the lock.)
    proc lookup {key} {
        tsv::lock cache {
            if {[tsv::get cache value,$key value]} {
                tsv::incr stats hits
                # Most recently used first.
                set at [tsv::lsearch cache order -exact $key]
                tsv::lreplace cache order $at $at
                tsv::lpush cache order $key 0
            } else {
                tsv::incr stats misses
                set value [compute $key]
                tsv::set cache value,$key $value
                tsv::lpush cache order $key 0
                if {[tsv::llength cache order] > [tsv::get cache capacity]} {
                    tsv::unset cache value,[tsv::lpop cache order end]
                    tsv::incr stats evictions
                }
            }
        }
        return $value
    }
}
eval $cacheProcs

# Each thread looks up its own pseudo-random sequence of keys, checks every
# answer against the value it computed itself for that key before it began,
# and reports when it is done.
set main [thread::id]
set threads {}
for {set t 1} {$t <= $threadCount} {incr t} {
    lappend threads [thread::create $cacheProcs[string map \
        [list @seed $t @lookups $lookups @range $keyRange @main $main] {
        for {set key 0} {$key < @range} {incr key} {
            set expected($key) [compute $key]
        }
        set seed @seed
        for {set i 0} {$i < @lookups} {incr i} {
            set seed [expr {($seed * 1103515245 + 12345) % 2147483648}]
            set key [expr {($seed >> 16) % @range}]
            if {[lookup $key] != $expected($key)} {
                tsv::incr stats wrong
            }
        }
        thread::send -async @main [list set ::done([thread::id]) 1]
        thread::wait
    }]]
}
# A progress line every two seconds while the threads work.
set total [expr {$threadCount * $lookups}]
proc progress {} {
    puts "cache: [expr {[tsv::get stats hits] + [tsv::get stats misses]}]/$::total lookups made"
    flush stdout
    set ::progressTimer [after 2000 progress]
}
set progressTimer [after 2000 progress]
while {[array size done] < $threadCount} {vwait done}
after cancel $progressTimer
foreach t $threads {thread::release $t}

# The cache must be consistent: every key in `order` has a value and no
# value is left without its key.
set order [tsv::get cache order]
set values [tsv::array names cache value,*]
set orphans 0
foreach name $values {
    if {[string range $name 6 end] ni $order} {incr orphans}
}
set missing 0
foreach key $order {
    if {![tsv::exists cache value,$key]} {incr missing}
}

array set s [tsv::array get stats]
puts "$threadCount threads made [expr {$threadCount * $lookups}] lookups of $keyRange keys\
      in a cache of $capacity:"
puts "  [expr {$s(hits) + $s(misses)}] counted: $s(hits) hits, $s(misses) misses,\
      $s(evictions) evictions, $s(wrong) wrong values"
puts "  cache now holds [llength $order] keys in order, [llength $values] values,\
      [llength [lsort -unique $order]] distinct; $missing keys without a value,\
      $orphans values without a key"
puts "  misses - evictions = [expr {$s(misses) - $s(evictions)}] = keys held"

tsv::unset cache
tsv::unset stats
