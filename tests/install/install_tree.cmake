# Installs the build into a fresh prefix and checks that every file users
# rely on is where the package configuration files say it is.
cmake_minimum_required(VERSION 3.20)
include(${SETTINGS})

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

set(expected
    ${PKG_DIR}/${LIB_FILE}
    ${PKG_DIR}/pkgIndex.tcl
    include/threadpkg.h
    ${PC_DIR}/${PC_NAME}.pc
    ${CMAKE_CONFIG_DIR}/ThreadConfig.cmake
    ${CMAKE_CONFIG_DIR}/ThreadTcl${TCL_VERSION}.cmake
    ${CMAKE_CONFIG_DIR}/ThreadConfigVersion.cmake)
foreach(page ${MAN_PAGES})
    list(APPEND expected ${MAN_DIR}/${page}.n)
endforeach()
set(missing)
foreach(file ${expected})
    if(NOT EXISTS ${PREFIX}/${file})
        list(APPEND missing ${file})
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "not installed under ${PREFIX}: ${missing}")
endif()
message(STATUS "installed under ${PREFIX}: ${expected}")
