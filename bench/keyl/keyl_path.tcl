# Keyed-list get/set by key path beside dict get/dict set of the same shape:
# D levels deep, W keys at each level, the path running through the middle
# key of every level. Prints nanoseconds per operation.
#   tclsh8.6 bench/keyl/keyl_path.tcl ?library? ?count?
# The library defaults to build/libthread2.6.so; count to 200000.

lassign $argv lib count
if {$lib eq ""} {
    set lib [file join [file dirname [info script]] .. .. build libthread2.6.so]
}
if {$count eq ""} {
    set count 200000
}
load [file normalize $lib] Thread

# The same shape as keyed-list text and as a dict.
proc shape {kind depth width} {
    set middle [expr {$width / 2}]
    set value [expr {$kind eq "dict" ? [dict create] : {}}]
    for {set j 0} {$j < $width} {incr j} {
        set v $j
        if {$j == $middle && $depth > 1} {
            set v [shape $kind [expr {$depth - 1}] $width]
        }
        if {$kind eq "dict"} {
            dict set value k$j $v
        } else {
            lappend value [list k$j $v]
        }
    }
    return $value
}

# Runs command count times (after a tenth as warm-up) in a compiled loop on
# a local variable v starting as value; gives ns per run and the value that
# read finds at the path afterwards.
proc timeLoop {value command read count} {
    proc timed {v n} [string map [list @CMD@ $command @READ@ $read] {
        for {set i 0} {$i < $n / 10 + 1} {incr i} {@CMD@}
        set start [clock microseconds]
        for {set i 0} {$i < $n} {incr i} {@CMD@}
        set us [expr {[clock microseconds] - $start}]
        list [expr {$us * 1000.0 / $n}] [@READ@]
    }]
    timed $value $count
}

puts [format "%-4s %5s %5s %12s %12s %7s" op depth width keyl_ns dict_ns ratio]
foreach depth {1 3} {
    foreach width {10 100} {
        set keys [lrepeat $depth k[expr {$width / 2}]]
        set path [join $keys .]
        foreach op {get set} {
            if {$op eq "get"} {
                set kcmd "keylget v $path"
                set dcmd "dict get \$v $keys"
                set expect [expr {$width / 2}]
            } else {
                set kcmd "keylset v $path \$i"
                set dcmd "dict set v $keys \$i"
                set expect [expr {$count - 1}]
            }
            lassign [timeLoop [shape keyl $depth $width] $kcmd "keylget v $path" $count] kns kgot
            lassign [timeLoop [shape dict $depth $width] $dcmd "dict get \$v $keys" $count] dns dgot
            if {$kgot != $expect || $dgot != $expect} {
                error "$op $depth $width: found $kgot and $dgot, not $expect"
            }
            puts [format "%-4s %5d %5d %12.1f %12.1f %7.2f" $op $depth $width $kns $dns \
                [expr {$kns / $dns}]]
        }
    }
}
