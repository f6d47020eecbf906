# Every command the library creates has an entry in the synopsis of a manual
# page (tsv::array with each of its options).
#   tclsh doc_coverage.tcl <library> <directory of the .n pages>

lassign $argv library manDir
load $library Thread

proc fail {message} {
    puts stderr $message
    exit 1
}

# The synopsis lines of all pages, as `man` renders them.
set synopsis {}
foreach page [glob -directory $manDir *.n] {
    # The sanitizer runtime preloaded into tclsh is not for man.
    set text [exec env -u LD_PRELOAD MANWIDTH=400 MANPAGER=cat PAGER=cat man -l $page 2>@1]
    if {![regexp {\nSYNOPSIS\n(.*?)\n_{10,}} $text -> lines]} {
        fail "[file tail $page]: no synopsis found"
    }
    foreach line [split $lines \n] {
        lappend synopsis [string trim $line]
    }
}

set commands [info commands keyl*]
foreach ns {::thread ::tsv ::tpool} {
    foreach command [info commands ${ns}::*] {
        lappend commands [string range $command 2 end]
    }
}
if {[llength [info commands ::tsv::array]] && [catch {tsv::array frob x} message]} {
    # Tcl's bad-option message lists every option of tsv::array.
    regsub -all {(bad option "frob": must be |,|or )} $message " " options
    set commands [lsearch -all -inline -not -exact $commands tsv::array]
    foreach option $options {
        lappend commands "tsv::array $option"
    }
}

set missing {}
foreach command [lsort $commands] {
    set documented 0
    foreach line $synopsis {
        if {$line eq $command || [string match "$command *" $line]} {
            set documented 1
            break
        }
    }
    if {!$documented} {
        lappend missing $command
    }
}
if {[llength $missing]} {
    fail "commands without a synopsis entry: [join $missing {, }]"
}
puts "[llength $commands] commands documented"
