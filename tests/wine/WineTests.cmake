# Test setup of a MinGW-w64 cross build: GoogleTest from source, and Wine as
# the emulator that runs every test program, in a prefix under the build tree
# that a setup test prepares once.

set(OVAL_FADE_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources, built inside a cross build (Debian package googletest)")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${OVAL_FADE_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Every test program runs under Wine: 64-bit Wine comes with Debian's wine64,
# 32-bit programs also need the i386 loader (wine32:i386).
# scripts/install-dependencies.sh windows installs both. A build that cannot
# run its tests stops here rather than pass without them.
option(OVAL_FADE_RUN_UNDER_WINE "Run the Windows test programs under Wine" ON)
set(OVAL_FADE_CAN_RUN_TESTS ${OVAL_FADE_RUN_UNDER_WINE})
if(OVAL_FADE_RUN_UNDER_WINE)
    find_program(OVAL_FADE_WINE wine)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
        set(wine_loader /usr/lib/wine/wine)
    else()
        set(wine_loader /usr/lib/wine/wine64)
    endif()
    if(NOT OVAL_FADE_WINE OR NOT EXISTS ${wine_loader})
        message(FATAL_ERROR "Wine for ${CMAKE_SIZEOF_VOID_P}-byte pointers (${wine_loader}) is missing: "
                            "run scripts/install-dependencies.sh windows, "
                            "or configure with -DOVAL_FADE_RUN_UNDER_WINE=OFF to build without tests")
    endif()
endif()
message(STATUS "Windows tests under Wine: ${OVAL_FADE_RUN_UNDER_WINE}")

set(OVAL_FADE_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/run.sh ${OVAL_FADE_WINE_PREFIX})

# Every test that runs a program under Wine waits for the prefix; called once
# all tests of the directory are declared.
function(oval_fade_require_wine_prefix)
    if(NOT OVAL_FADE_CAN_RUN_TESTS)
        return()
    endif()
    get_property(tests DIRECTORY PROPERTY TESTS)
    add_test(NAME wine_prefix_ready
             COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/prepare-prefix.sh ${OVAL_FADE_WINE_PREFIX})
    set_tests_properties(wine_prefix_ready PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
    list(REMOVE_ITEM tests windows_module_exports_and_imports windows_x86_operations_are_thiscall)
    if(tests)
        set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED wine_prefix)
    endif()
endfunction()

# Wine can end a program it failed to start with status 0, so a test under it
# passes only when the program printed its success line, and, where that line
# also appears after failures, no failure line (the optional third argument).
function(oval_fade_pass_when_printed test success)
    set_tests_properties(${test} PROPERTIES PASS_REGULAR_EXPRESSION "${success}")
    if(ARGC GREATER 2)
        set_tests_properties(${test} PROPERTIES FAIL_REGULAR_EXPRESSION "${ARGV2}")
    endif()
endfunction()
