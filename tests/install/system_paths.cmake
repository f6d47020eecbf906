# Installs with DESTDIR for the system prefixes /usr/local and /usr and
# checks that the results land where a plain tclsh finds the package and
# where pkg-config finds thread.pc (tcl9thread.pc) without any path set by
# the user. A tclsh of a private prefix (scripts/tcl9.sh) searches only
# that prefix: the search is checked for a system's tclsh alone.
cmake_minimum_required(VERSION 3.20)
include(${SETTINGS})

execute_process(COMMAND ${PKG_CONFIG} --variable pc_path pkg-config
    OUTPUT_VARIABLE pc_path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT PKG_CONFIG OR NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config is needed to read its search path")
endif()
string(REPLACE ":" ";" pc_path "${pc_path}")

foreach(prefix /usr/local /usr)
    set(destdir ${WORK_DIR}/destdir)
    file(REMOVE_RECURSE ${destdir})
    execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${destdir}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "DESTDIR install for ${prefix} failed:\n${err}")
    endif()
    foreach(file ${PKG_DIR}/pkgIndex.tcl ${PKG_DIR}/${LIB_FILE} ${PC_DIR}/${PC_NAME}.pc)
        if(NOT EXISTS ${destdir}${prefix}/${file})
            message(FATAL_ERROR "DESTDIR install for ${prefix} lacks ${prefix}/${file}")
        endif()
    endforeach()

    if(TCLSH MATCHES "^/usr/(local/)?bin/")
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env --unset=TCLLIBPATH
                ${TCLSH} ${SOURCE_DIR}/check_install.tcl searched ${prefix}/${PKG_DIR}
            RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "prefix ${prefix}: ${err}")
        endif()
        message(STATUS "${out}")
    endif()

    if(NOT "${prefix}/${PC_DIR}" IN_LIST pc_path)
        message(FATAL_ERROR "prefix ${prefix}: ${prefix}/${PC_DIR} is not on "
            "pkg-config's search path (${pc_path})")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR}/destdir)
