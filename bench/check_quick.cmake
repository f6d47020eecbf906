# Runs the benchmark runner in quick mode and checks its output, not its
# speed: every row is in the table and has one JSON line that parses, with
# the fields a reader of the figures relies on. A row may be "not built";
# any other failure of a workload (an error, a crash, no answer in time)
# fails the check.
#   cmake -DTCLSH=... -DRUNNER=run.tcl -DLIB=libthread.so -DFLOORS=dir
#         ?-DRUN_ENV=NAME=value|NAME=value...? -P check_quick.cmake

set(expected_ids
    send.sync send.async counter
    cancel registry.lookup registry.cancel registry.send counter.distinct.2 counter.distinct.4
    counter.one.2 counter.one.4 counter.one.8
    queue queue.lpush list.head bqueue bqueue.wake waiters.incr waiters.handover
    pool.trivial redis.trivial pool.cpu.1 pool.cpu.2 pool.cpu.4 pool.cancel
    thread.start memory.idle memory.array semaphore
    keyl.get.1.10 keyl.get.1.100 keyl.get.3.10 keyl.get.3.100
    keyl.set.1.10 keyl.set.1.100 keyl.set.3.10 keyl.set.3.100)

string(REPLACE "|" ";" run_env "${RUN_ENV}")
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env ${run_env} ${TCLSH} ${RUNNER} --quick --lib ${LIB} --floors ${FLOORS}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE status
    TIMEOUT 280)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "runner exited with ${status}\n${output}\n${errors}")
endif()

set(failures "")
set(seen_ids "")
set(table_lines "")
set(rest "${output}")
while(NOT rest STREQUAL "")
    string(FIND "${rest}" "\n" newline)
    if(newline EQUAL -1)
        set(line "${rest}")
        set(rest "")
    else()
        string(SUBSTRING "${rest}" 0 ${newline} line)
        math(EXPR next "${newline} + 1")
        string(SUBSTRING "${rest}" ${next} -1 rest)
    endif()

    if(line MATCHES "^\\| ")
        string(APPEND table_lines "${line}\n")
    elseif(line MATCHES "^{")
        string(JSON id ERROR_VARIABLE json_error GET "${line}" id)
        if(json_error)
            string(APPEND failures "not valid JSON (${json_error}): ${line}\n")
            continue()
        endif()
        list(APPEND seen_ids ${id})
        foreach(field workload ours ours_unit floor floor_unit ratio target met status runs cores)
            string(JSON type ERROR_VARIABLE json_error TYPE "${line}" ${field})
            if(json_error)
                string(APPEND failures "${id}: no field ${field}\n")
            endif()
        endforeach()
        string(JSON row_status ERROR_VARIABLE json_error GET "${line}" status)
        string(JSON workload ERROR_VARIABLE json_error GET "${line}" workload)
        if(row_status STREQUAL "ok")
            foreach(field ours floor ratio)
                string(JSON type ERROR_VARIABLE json_error TYPE "${line}" ${field})
                if(NOT type STREQUAL "NUMBER")
                    string(APPEND failures "${id}: measured but ${field} is ${type}\n")
                endif()
            endforeach()
        elseif(NOT row_status STREQUAL "not built")
            string(JSON row_message ERROR_VARIABLE json_error GET "${line}" message)
            string(APPEND failures "${id}: ${row_status}: ${row_message}\n")
        endif()
        string(FIND "${table_lines}" "| ${workload} |" in_table)
        if(in_table EQUAL -1)
            string(APPEND failures "${id}: no table row for \"${workload}\"\n")
        endif()
    endif()
endwhile()

foreach(id ${expected_ids})
    list(FIND seen_ids ${id} index)
    if(index EQUAL -1)
        string(APPEND failures "row ${id} missing\n")
    endif()
endforeach()
list(LENGTH seen_ids seen)
list(REMOVE_DUPLICATES seen_ids)
list(LENGTH seen_ids unique)
if(NOT seen EQUAL unique)
    string(APPEND failures "a row is printed more than once\n")
endif()

if(failures)
    message(FATAL_ERROR "benchmark runner output is wrong:\n${failures}\n--- output ---\n${output}\n--- stderr ---\n${errors}")
endif()
message(STATUS "all ${unique} benchmark rows printed, JSON valid")
