# Runs filter-check on one module and holds its rows to what is expected: the
# row EXPECT_ROW gives EXPECT_RESULT and every other row EXPECT_OTHERS (PASS
# unless given; no EXPECT_ROW: every row PASS); the exit status is 1 exactly
# when a row fails. For the module that passes, the text rows must match the
# JSON ones. With USAGE_ARGUMENTS instead of MODULE, filter-check must reject
# them with status 2 and its usage text. EXPECT_REASON is a pattern the
# expected row's reason must match; ARGUMENTS are more options for
# filter-check; with MEASURE (a program that runs a command and prints its
# peak resident memory) filter-check may use at most PEAK_KIB; with
# NO_PROCESS_NAMED no process of that name may be left once it is done.
# Usage: cmake -DCHECKER=<filter-check> -DMODULE=<module> [-DEXPECT_ROW=<name> -DEXPECT_RESULT=FAIL|WARN]
#              [-DEXPECT_REASON=<regex>] [-DEXPECT_OTHERS=PASS|FAIL] [-DTIMEOUT=<seconds>]
#              [-DARGUMENTS=<a|b>] [-DMEASURE=<program> -DPEAK_KIB=<n>] [-DNO_PROCESS_NAMED=<name>]
#              [-DEMULATOR=<program|args>] -P check_filter_check.cmake
#        cmake -DCHECKER=<filter-check> -DUSAGE_ARGUMENTS=<arguments> -P check_filter_check.cmake
#        cmake -DCHECKER=<filter-check> -DVERSION=<version> -P check_filter_check.cmake

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
string(REPLACE "|" ";" ARGUMENTS "${ARGUMENTS}")
if(DEFINED VERSION)
    execute_process(COMMAND ${EMULATOR} "${CHECKER}" --version RESULT_VARIABLE status OUTPUT_VARIABLE output
                    ERROR_VARIABLE errors)
    string(REPLACE "\r" "" output "${output}")
    if(NOT status EQUAL 0 OR NOT output STREQUAL "filter-check ${VERSION}\n")
        message(FATAL_ERROR "filter-check --version: status ${status}, printed '${output}' ${errors}")
    endif()
    return()
endif()
if(DEFINED USAGE_ARGUMENTS)
    string(REPLACE "|" ";" USAGE_ARGUMENTS "${USAGE_ARGUMENTS}")
    execute_process(COMMAND ${EMULATOR} "${CHECKER}" ${USAGE_ARGUMENTS} RESULT_VARIABLE status
                    OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    if(NOT status EQUAL 2 OR NOT errors MATCHES "usage: filter-check")
        message(FATAL_ERROR "filter-check ${USAGE_ARGUMENTS}: status ${status}, not 2 with its usage:\n${errors}")
    endif()
    return()
endif()
if(NOT EXPECT_OTHERS)
    set(EXPECT_OTHERS PASS)
endif()
if(NOT TIMEOUT)
    set(TIMEOUT 20)
endif()
execute_process(COMMAND ${MEASURE} ${EMULATOR} "${CHECKER}" --json --timeout ${TIMEOUT} ${ARGUMENTS} "${MODULE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE json ERROR_VARIABLE errors)
message(STATUS "filter-check --json, status ${status}:\n${json}")
set(failures "")
if(MEASURE)
    if(NOT errors MATCHES "peak resident memory: ([0-9]+) KiB")
        message(FATAL_ERROR "${MEASURE} printed no figure:\n${errors}")
    endif()
    set(peak ${CMAKE_MATCH_1})
    message(STATUS "filter-check's peak resident memory: ${peak} KiB")
    if(peak GREATER PEAK_KIB)
        string(APPEND failures "\n  filter-check grew to ${peak} KiB, more than ${PEAK_KIB}")
    endif()
endif()
if(NO_PROCESS_NAMED)
    # Processes come and go meanwhile; cat reports those gone and goes on
    # (CMake's own reads nothing from /proc).
    file(GLOB process_names /proc/[0-9]*/comm)
    execute_process(COMMAND cat ${process_names} OUTPUT_VARIABLE names ERROR_QUIET)
    string(REGEX MATCH "(^|\n)${NO_PROCESS_NAMED}\n" left "${names}")
    if(left)
        string(APPEND failures "\n  a process of the module (${NO_PROCESS_NAMED}) outlived filter-check")
    endif()
endif()

string(JSON row_count ERROR_VARIABLE json_error LENGTH "${json}" modules 0 checks)
if(json_error)
    message(FATAL_ERROR "filter-check printed no JSON rows (${json_error}):\n${json}\n${errors}")
endif()
set(expected_row_seen FALSE)
set(any_fail FALSE)
set(rows "")
math(EXPR last "${row_count} - 1")
foreach(index RANGE ${last})
    string(JSON name GET "${json}" modules 0 checks ${index} name)
    string(JSON result GET "${json}" modules 0 checks ${index} result)
    string(JSON reason GET "${json}" modules 0 checks ${index} reason)
    list(APPEND rows "${result} ${name}")
    if(name STREQUAL "${EXPECT_ROW}")
        set(expected_row_seen TRUE)
        set(wanted "${EXPECT_RESULT}")
        if(EXPECT_REASON AND NOT reason MATCHES "${EXPECT_REASON}")
            string(APPEND failures "\n  ${name}: the reason \"${reason}\" does not match \"${EXPECT_REASON}\"")
        endif()
    else()
        set(wanted ${EXPECT_OTHERS})
    endif()
    if(NOT result STREQUAL wanted)
        string(APPEND failures "\n  ${name}: ${result} (${reason}), expected ${wanted}")
    endif()
    if(result STREQUAL "FAIL")
        set(any_fail TRUE)
    endif()
endforeach()
if(EXPECT_ROW AND NOT expected_row_seen)
    string(APPEND failures "\n  no row named ${EXPECT_ROW}")
endif()
if(any_fail AND NOT status EQUAL 1)
    string(APPEND failures "\n  exit status ${status} although a row failed")
elseif(NOT any_fail AND NOT status EQUAL 0)
    string(APPEND failures "\n  exit status ${status} although no row failed")
endif()

if(NOT EXPECT_ROW)
    execute_process(COMMAND ${EMULATOR} "${CHECKER}" --timeout ${TIMEOUT} "${MODULE}"
                    RESULT_VARIABLE text_status OUTPUT_VARIABLE text)
    foreach(row IN LISTS rows)
        string(REPLACE " " "  +" row_pattern "${row}")
        if(NOT text MATCHES "  ${row_pattern} ")
            string(APPEND failures "\n  the text output has no row \"${row}\"")
        endif()
    endforeach()
    if(NOT text_status EQUAL status)
        string(APPEND failures "\n  exit status ${text_status} in text, ${status} with --json")
    endif()
endif()

if(failures)
    message(FATAL_ERROR "${MODULE}:${failures}")
endif()
