# Compiles thread_safety_probe.cpp with the thread-safety analysis and checks
# that the compiler reports each of its lock faults.
#   cmake -DCXX=<clang++> -DSOURCE=<probe> -DINCLUDES=<dir;dir> -P thread_safety_probe.cmake
set(include_flags)
foreach(dir ${INCLUDES})
    list(APPEND include_flags -I${dir})
endforeach()
execute_process(
    COMMAND ${CXX} -std=c++20 -fsyntax-only -Wthread-safety -DUSE_TCL_STUBS -DTCL_THREADS=1
        ${include_flags} ${SOURCE}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
set(expected
    "writing variable 'probeCount' requires holding mutex 'probeLock' exclusively"
    "calling function 'Probe_NeedsLock' requires holding mutex 'probeLock' exclusively"
    "mutex 'probeLock' is still held at the end of function"
    "reading variable 'stored' requires holding mutex 'access.item->bucket->lock'"
    "releasing mutex 'access.item->bucket->lock' that was not held")
foreach(message ${expected})
    string(FIND "${output}" "${message}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the analysis missed: ${message}\ncompiler output:\n${output}")
    endif()
endforeach()
message(STATUS "every lock fault reported")
