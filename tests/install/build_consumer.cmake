# Builds consumer.c against the installed copy and runs it.
#   MODE=pkgconfig    as C, with the flags of `pkg-config --cflags --libs thread`
#                     (tcl9thread for the Tcl 9 build)
#   MODE=find_package as C++, through find_package(Thread) and Thread::Thread,
#                     with Thread_TCL_VERSION naming the build's Tcl version
#   MODE=embed        examples/embed on its own, as its README builds it
#                     (find_package too), run twice on a fresh store
# The consumer must answer "2.6 42" and run with the installed library; the
# embedding example must find in its second run what its first one stored.
cmake_minimum_required(VERSION 3.20)
include(${SETTINGS})

set(dir ${WORK_DIR}/consumer-${MODE})
file(REMOVE_RECURSE ${dir})
file(MAKE_DIRECTORY ${dir})

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        string(REPLACE ";" " " shown "${ARGN}")
        message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}\n${err}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "pkgconfig")
    if(NOT PKG_CONFIG)
        message(FATAL_ERROR "pkg-config is not installed")
    endif()
    run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${PREFIX}/${PC_DIR}
        ${PKG_CONFIG} --cflags --libs ${PC_NAME})
    separate_arguments(flags UNIX_COMMAND "${out}")
    run(${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${SOURCE_DIR}/consumer.c ${flags} -ldl
        -o ${dir}/consumer)
elseif(MODE STREQUAL "find_package" OR MODE STREQUAL "embed")
    if(MODE STREQUAL "embed")
        set(project ${SOURCE_DIR}/../../examples/embed)
    else()
        set(project ${SOURCE_DIR}/consumer)
    endif()
    run(${CMAKE_COMMAND} -S ${project} -B ${dir} -G ${GENERATOR}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${PREFIX}
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DThread_TCL_VERSION=${TCL_VERSION})
    if(MODE STREQUAL "find_package")
        file(READ ${dir}/found.txt found)
        string(STRIP "${found}" found)
        if(NOT found STREQUAL "${PREFIX}/${CMAKE_CONFIG_DIR}")
            message(FATAL_ERROR "find_package used ${found}, not ${PREFIX}/${CMAKE_CONFIG_DIR}")
        endif()
    endif()
    run(${CMAKE_COMMAND} --build ${dir})
else()
    message(FATAL_ERROR "MODE must be pkgconfig, find_package or embed")
endif()

if(MODE STREQUAL "embed")
    foreach(n 1 2)
        run(${CMAKE_COMMAND} -E env ${RUN_ENV} ${dir}/embed_store ${dir}/store)
        if(NOT out MATCHES "^Thread 2\\.6, linked into this program\n.*\nrun ${n} wrote runs")
            message(FATAL_ERROR "run ${n} of the embedding example printed:\n${out}")
        endif()
    endforeach()
    message(STATUS "the embedding example built against the install and ran twice")
    return()
endif()

# The sanitizer runtime, if any, is preloaded into the program only.
run(${CMAKE_COMMAND} -E env ${RUN_ENV} ${dir}/consumer)
string(REGEX MATCHALL "[^\n]+" lines "${out}")
list(LENGTH lines count)
if(NOT count EQUAL 2)
    message(FATAL_ERROR "unexpected output:\n${out}")
endif()
list(GET lines 0 answer)
list(GET lines 1 library)
if(NOT answer STREQUAL "2.6 42")
    message(FATAL_ERROR "the consumer answered \"${answer}\"")
endif()
file(REAL_PATH ${library} library)
file(REAL_PATH ${PREFIX}/${PKG_DIR}/${LIB_FILE} installed)
if(NOT library STREQUAL installed)
    message(FATAL_ERROR "the consumer ran with ${library}, not ${installed}")
endif()
message(STATUS "${MODE} consumer ran with ${library}")
