# Formats the reference manual with tcllib's doctools.
#   tclsh mkdocs.tcl check                         exit 0 when doctools loads
#   tclsh mkdocs.tcl page <src.man> <out.n> <out.html>
#   tclsh mkdocs.tcl index <index.html> <picture.svg> <src.man>...
# A page that doctools warns about fails the build, so a markup slip cannot
# silently drop text from the manual.

proc readFile {path} {
    set f [open $path r]
    fconfigure $f -encoding utf-8
    set text [read $f]
    close $f
    return $text
}

proc writeFile {path text} {
    file mkdir [file dirname $path]
    set f [open $path w]
    fconfigure $f -encoding utf-8
    puts -nonewline $f $text
    close $f
}

proc formatPage {source format} {
    set fmt [::doctools::new fmt$format -format $format -file $source]
    set out [$fmt format [readFile $source]]
    set warnings [$fmt warnings]
    $fmt destroy
    if {[llength $warnings]} {
        puts stderr "$source ($format):\n[join $warnings \n]"
        exit 1
    }
    return $out
}

proc htmlEscape {text} {
    string map {& &amp; < &lt; > &gt; \" &quot;} $text
}

lassign $argv mode
if {[catch {package require doctools} err]} {
    puts stderr "doctools: $err"
    exit 1
}
switch -- $mode {
    check {
        exit 0
    }
    page {
        lassign $argv - source nroff html
        writeFile $nroff [formatPage $source nroff]
        writeFile $html [formatPage $source html]
    }
    index {
        lassign $argv - out picture
        set rows {}
        foreach source [lsort [lrange $argv 3 end]] {
            set name [file rootname [file tail $source]]
            set title $name
            regexp {\[titledesc \{([^\}]*)\}\]} [readFile $source] -> title
            append rows "<li><a href=\"$name.html\">[htmlEscape $name]</a>\
                         &mdash; [htmlEscape $title]</li>\n"
        }
        writeFile $out "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\
            <title>Thread package reference</title></head><body>\n\
            <h1>Thread package reference</h1>\n<ul>\n$rows</ul>\n\
            <h2>The parts at a glance</h2>\n\
            <p>Threads with their interpreters and event queues, a synchronous\
            send's round trip, shared arrays in buckets, a pool's job queue,\
            channels moved between threads, mutexes and semaphores, the\
            blocking queue and thread::cancel:</p>\n\
            <p><a href=\"$picture\"><img src=\"$picture\" width=\"1000\"\
            alt=\"Threads, sends, shared variables, pools, channels, locks, queues and cancel\"></a></p>\n\
            </body></html>\n"
    }
    default {
        puts stderr "usage: mkdocs.tcl check | page src out.n out.html | index out.html picture src..."
        exit 2
    }
}
