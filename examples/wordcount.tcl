# A parallel map over files with a thread pool: every *.txt file of a
# directory is counted by a pool worker (words per word), the counts are
# merged here as the jobs complete, with a progress line.
#
#   tclsh8.6 examples/wordcount.tcl <build dir> ?directory?
#
# Without a directory, 24 files of generated text are written to a
# temporary directory first (and removed at the end).
source [file join [file dirname [info script]] common.tcl]
example::begin wordcount ?directory? 1
set generated [expr {[llength $argv] < 2}]
if {!$generated && ![file isdirectory [lindex $argv 1]]} {
    example::refuse "no directory \"[lindex $argv 1]\""
}

# tpool::wait serves events while it waits, so this timer ends a run that
# got stuck instead of letting it wait for ever.
after 60000 {puts stderr "wordcount: timed out"; exit 1}

# Writes count files of pseudo-random words (the same text on every run).
proc generateFiles {dir count} {
    set vocabulary {thread pool queue lock mutex signal wait post job worker
                    shared list array value event loop channel socket}
    set seed 12345
    for {set f 1} {$f <= $count} {incr f} {
        set words {}
        for {set i 0} {$i < 5000} {incr i} {
            set seed [expr {($seed * 1103515245 + 12345) % 2147483648}]
            lappend words [lindex $vocabulary [expr {($seed >> 16) % [llength $vocabulary]}]]
            if {$i % 12 == 11} {lappend words \n}
        }
        set out [open [file join $dir [format part%02d.txt $f]] w]
        puts -nonewline $out [join $words " "]
        close $out
    }
}

if {$generated} {
    set dir [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
        wordcount-[pid]]
    file mkdir $dir
    generateFiles $dir 24
    puts "generated 24 files in $dir"
} else {
    set dir [lindex $argv 1]
}
set files [lsort [glob -nocomplain -directory $dir -type f *.txt]]
if {![llength $files]} {
    puts "no *.txt file in $dir"
    exit 1
}

# Every worker knows how to count one file; the job is just the file name.
set pool [tpool::create -maxworkers 4 -initcmd {
    proc countWords {file} {
        set in [open $file]
        set text [read $in]
        close $in
        set counts [dict create]
        foreach word [regexp -all -inline {[[:alnum:]_']+} [string tolower $text]] {
            dict incr counts $word
        }
        return $counts
    }
}]
set jobs [dict create]
foreach file $files {
    dict set jobs [tpool::post -nowait $pool [list countWords $file]] $file
}

# Merge as jobs complete, in whatever order they do, with a progress line
# (redrawn on a terminal, a whole line every two seconds in a log).
set total [dict create]
set done 0
set pending [dict keys $jobs]
example::progressStart
while {[llength $pending]} {
    foreach job [tpool::wait $pool $pending pending] {
        if {[catch {tpool::get $pool $job} counts]} {
            example::fail "can't count the words of \"[dict get $jobs $job]\": $counts"
        }
        dict for {word n} $counts {
            dict incr total $word $n
        }
        incr done
        example::progress "counted $done/[llength $files] files"
    }
}
example::progressEnd
puts "counted $done/[llength $files] files"
tpool::release $pool

set words 0
dict for {word n} $total {incr words $n}
puts "$words words, [dict size $total] distinct, in [llength $files] files"
set ranked [lsort -stride 2 -index 1 -integer -decreasing [lsort -stride 2 $total]]
foreach {word n} [lrange $ranked 0 9] {
    puts [format "%8d %s" $n $word]
}

if {$generated} {
    file delete -force $dir
}
