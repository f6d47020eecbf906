# What users of an installed copy get beside the library and pkgIndex.tcl:
# the reference manual (doc/man/*.man, turned into man pages of section n
# and HTML by tcllib's doctools when tclsh can load it), a CMake package
# configuration with the imported target Thread::Thread, and a pkg-config
# file "thread". Both configuration files locate the install tree relative
# to themselves, so `cmake --install --prefix X` and DESTDIR installs work.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
include(FeatureSummary)

set(THREAD_INCLUDE_INSTALL_DIR include)
set(THREAD_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Thread CACHE STRING
    "Directory below the install prefix that receives ThreadConfig.cmake")
set(THREAD_PKGCONFIG_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Directory below the install prefix that receives thread.pc")

# Manual pages. THREAD_DOCS is read by tests/install to register its checks.
option(THREAD_BUILD_DOCS "Build the manual pages (needs tcllib's doctools)" ON)
set(THREAD_DOCS OFF)
# The pages are the same for both Tcl versions; doctools runs in the tclsh
# that a system's tcllib serves (8.6 on Debian 12), else in the build's.
find_program(THREAD_DOC_TCLSH NAMES tclsh8.6 ${TCLSH})
if(NOT THREAD_DOC_TCLSH)
    set(THREAD_DOC_TCLSH ${TCLSH})
endif()
if(THREAD_BUILD_DOCS)
    execute_process(COMMAND ${THREAD_DOC_TCLSH} ${CMAKE_SOURCE_DIR}/cmake/mkdocs.tcl check
        RESULT_VARIABLE doctools_missing OUTPUT_QUIET ERROR_QUIET)
    if(doctools_missing)
        message(STATUS "tcllib's doctools not found: the manual pages are not built "
            "(install tcllib, e.g. apt-get install tcllib)")
    else()
        set(THREAD_DOCS ON)
    endif()
endif()
add_feature_info("manual pages" THREAD_DOCS
    "man pages and HTML from doc/man (needs tcllib's doctools; Debian: tcllib)")

if(THREAD_DOCS)
    file(GLOB THREAD_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/man/*.man)
    set(THREAD_MAN_DIR ${CMAKE_BINARY_DIR}/doc/man/mann)
    set(THREAD_HTML_DIR ${CMAKE_BINARY_DIR}/doc/html)
    set(THREAD_MAN_PAGES)
    set(THREAD_HTML_PAGES)
    foreach(source ${THREAD_MAN_SOURCES})
        get_filename_component(name ${source} NAME_WE)
        set(page ${THREAD_MAN_DIR}/${name}.n)
        set(html ${THREAD_HTML_DIR}/${name}.html)
        add_custom_command(OUTPUT ${page} ${html}
            COMMAND ${THREAD_DOC_TCLSH} ${CMAKE_SOURCE_DIR}/cmake/mkdocs.tcl page ${source} ${page} ${html}
            DEPENDS ${source} ${CMAKE_SOURCE_DIR}/cmake/mkdocs.tcl
            COMMENT "Formatting manual page ${name}")
        list(APPEND THREAD_MAN_PAGES ${page})
        list(APPEND THREAD_HTML_PAGES ${html})
    endforeach()
    # The index shows the overview picture, which sits beside the pages.
    set(THREAD_PICTURE ${THREAD_HTML_DIR}/overview.svg)
    add_custom_command(OUTPUT ${THREAD_PICTURE}
        COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/doc/overview.svg ${THREAD_PICTURE}
        DEPENDS ${CMAKE_SOURCE_DIR}/doc/overview.svg
        COMMENT "Copying the overview picture")
    add_custom_command(OUTPUT ${THREAD_HTML_DIR}/index.html
        COMMAND ${THREAD_DOC_TCLSH} ${CMAKE_SOURCE_DIR}/cmake/mkdocs.tcl index
            ${THREAD_HTML_DIR}/index.html overview.svg ${THREAD_MAN_SOURCES}
        DEPENDS ${THREAD_MAN_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/mkdocs.tcl
        COMMENT "Writing the index of the HTML manual")
    add_custom_target(docs ALL DEPENDS ${THREAD_MAN_PAGES} ${THREAD_HTML_PAGES}
        ${THREAD_HTML_DIR}/index.html ${THREAD_PICTURE})
    install(FILES ${THREAD_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/mann)
    install(FILES ${THREAD_HTML_PAGES} ${THREAD_HTML_DIR}/index.html ${THREAD_PICTURE}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/html)
endif()

# CMake package configuration: ThreadConfig.cmake, the same for the builds
# of both Tcl versions, picks ThreadTcl<version>.cmake, which each installs.
configure_file(cmake/ThreadConfig.cmake.in ${CMAKE_BINARY_DIR}/ThreadConfig.cmake @ONLY)
configure_package_config_file(cmake/ThreadTcl.cmake.in
    ${CMAKE_BINARY_DIR}/ThreadTcl${THREAD_TCL_VERSION}.cmake
    INSTALL_DESTINATION ${THREAD_CMAKE_INSTALL_DIR}
    PATH_VARS THREAD_INSTALL_DIR THREAD_INCLUDE_INSTALL_DIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/ThreadConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/ThreadConfig.cmake ${CMAKE_BINARY_DIR}/ThreadConfigVersion.cmake
    ${CMAKE_BINARY_DIR}/ThreadTcl${THREAD_TCL_VERSION}.cmake
    DESTINATION ${THREAD_CMAKE_INSTALL_DIR})

# pkg-config file: its prefix is the path from its own directory back to the
# install prefix.
file(RELATIVE_PATH THREAD_PC_TO_PREFIX
    /prefix/${THREAD_PKGCONFIG_INSTALL_DIR} /prefix)
string(REGEX REPLACE "/$" "" THREAD_PC_TO_PREFIX "${THREAD_PC_TO_PREFIX}")
# One file per Tcl version: thread.pc for 8.6 (requiring Debian's tcl.pc),
# tcl9thread.pc for 9.0, which names its Tcl itself (a Tcl 9 installed
# beside 8.6 has no tcl.pc of its own name).
if(THREAD_TCL_VERSION STREQUAL "8.6")
    set(THREAD_PC_REQUIRES "tcl >= 8.6")
    set(THREAD_PC_TCL_CFLAGS "")
    set(THREAD_PC_TCL_LIBS "")
else()
    get_filename_component(_tcl_libdir ${TCL_LIBRARY} DIRECTORY)
    set(THREAD_PC_REQUIRES "")
    set(THREAD_PC_TCL_CFLAGS " -I${TCL_INCLUDE_DIR}")
    set(THREAD_PC_TCL_LIBS " -L${_tcl_libdir} -ltcl${THREAD_TCL_VERSION} -Wl,-rpath,${_tcl_libdir}")
    unset(_tcl_libdir)
endif()
configure_file(cmake/thread.pc.in ${CMAKE_BINARY_DIR}/${THREAD_PC_NAME}.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/${THREAD_PC_NAME}.pc DESTINATION ${THREAD_PKGCONFIG_INSTALL_DIR})
