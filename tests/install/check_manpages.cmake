# Every manual page was generated as a man page of section n and as HTML,
# `man -l` renders it, and it has the parts a reference page needs: name,
# synopsis with the package requirement, description, errors, an example,
# the closing sections (see also, keywords, copyright), the release's version
# in the footer, and the one statement each page exists to make.
cmake_minimum_required(VERSION 3.20)
include(${SETTINGS})

find_program(MAN NAMES man)
if(NOT MAN)
    message(FATAL_ERROR "man is not installed (Debian package man-db)")
endif()

set(statements
    thread "deadlock: thread \"<handle>\" is waiting for this thread"
    tsv "tsv::array bind array handle"
    tpool "tpool::post ?-detached? ?-nowait? ?-command cmd? pool script"
    sync "thread::cond wait cond mutex ?timeout?"
    keylist "keylget listvar ?key? ?retvar | {}?"
    tsv_sqlite "tsv::array bind array sqlite:path:table"
    tpool_redis "tpool::redis::connect ?-password pw? ?-timeout ms? ?-ttl s? url")

if(NOT MAN_PAGES)
    message(FATAL_ERROR "no manual pages were configured")
endif()
foreach(page ${MAN_PAGES})
    set(file ${BUILD_DIR}/doc/man/mann/${page}.n)
    set(html ${BUILD_DIR}/doc/html/${page}.html)
    foreach(generated ${file} ${html})
        if(NOT EXISTS ${generated})
            message(FATAL_ERROR "${generated} was not generated")
        endif()
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=200 MANPAGER=cat PAGER=cat
            ${MAN} -l ${file}
        RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "man -l ${file} failed (${rc}): ${err}")
    endif()
    file(READ ${html} htmlText)
    string(TOUPPER "${htmlText}" htmlText)
    set(required "${page}(n)" NAME SYNOPSIS "package require Thread" DESCRIPTION ERRORS EXAMPLE
        "SEE ALSO" KEYWORDS COPYRIGHT "Copyright (c) 2027 The Thread package authors")
    string(REPLACE "." "\\." version_pattern "${VERSION}")
    if(NOT text MATCHES "package require Thread +\\?${version_pattern}\\?")
        message(FATAL_ERROR "${page}: the synopsis does not require Thread ${VERSION}")
    endif()
    list(FIND statements ${page} at)
    if(at LESS 0)
        message(FATAL_ERROR "no statement is listed for the page ${page}")
    endif()
    math(EXPR at "${at} + 1")
    list(GET statements ${at} statement)
    list(APPEND required "${statement}")
    foreach(phrase IN LISTS required)
        string(FIND "${text}" "${phrase}" found)
        if(found LESS 0)
            message(FATAL_ERROR "${page}: the rendered page lacks \"${phrase}\"")
        endif()
    endforeach()
    foreach(heading SYNOPSIS DESCRIPTION ERRORS EXAMPLE "SEE ALSO" KEYWORDS COPYRIGHT)
        string(FIND "${htmlText}" "${heading}" found)
        if(found LESS 0)
            message(FATAL_ERROR "${page}: the HTML page lacks ${heading}")
        endif()
    endforeach()
    message(STATUS "${page}: rendered")
endforeach()

# Every link and picture of the HTML index is there beside it.
file(READ ${BUILD_DIR}/doc/html/index.html index)
string(REGEX MATCHALL "(href|src)=\"[^\"]*\"" targets "${index}")
if(NOT targets)
    message(FATAL_ERROR "the HTML index links to nothing")
endif()
foreach(target IN LISTS targets)
    string(REGEX REPLACE "^(href|src)=\"([^\"#]*).*$" "\\2" path "${target}")
    if(NOT EXISTS ${BUILD_DIR}/doc/html/${path})
        message(FATAL_ERROR "the HTML index links to ${path}, which is not in ${BUILD_DIR}/doc/html")
    endif()
endforeach()
message(STATUS "index: every link resolves")
