# filter-check's options held to what they promise: --version names the
# version; every option of --help is in the manual page and the guide; one
# seed gives one report, which names the seed, and another seed draws other
# sizes; --skip turns rows into SKIP; --junit writes one testcase per row per
# module with a failure or skipped element where the rows say so (and a
# file it cannot write stops the run at once with status 2), and the
# last line sums up every module.
# Usage: cmake -DCHECKER=<filter-check> -DMODULE=<passing module> -DBROKEN=<module failing one row>
#              -DMANUAL=<filter-check.1> -DGUIDE=<docs/filter-check.md> -DVERSION=<version> -DWORK_DIR=<dir>
#              [-DEMULATOR=<program|args>] -P check_filter_check_options.cmake

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
set(failures "")

function(run_checker status_variable output_variable)
    execute_process(COMMAND ${EMULATOR} "${CHECKER}" ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                    ERROR_VARIABLE errors)
    string(REPLACE "\r" "" output "${output}")
    set(${status_variable} "${status}" PARENT_SCOPE)
    set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

run_checker(status version --version)
if(NOT status EQUAL 0 OR NOT version STREQUAL "filter-check ${VERSION}\n")
    string(APPEND failures "\n  --version: status ${status}, \"${version}\"")
endif()

run_checker(status help --help)
file(READ "${MANUAL}" manual)
file(READ "${GUIDE}" guide)
string(REGEX MATCHALL "--[a-z][a-z-]+" options "${help}")
list(REMOVE_DUPLICATES options)
list(LENGTH options option_count)
if(NOT status EQUAL 0 OR option_count LESS 9)
    string(APPEND failures "\n  --help: status ${status}, options ${options}")
endif()
foreach(option IN LISTS options)
    string(REPLACE "-" "\\\\-" troff_option "${option}")
    if(NOT manual MATCHES "${troff_option}[^a-z-]")
        string(APPEND failures "\n  the manual page does not describe ${option}")
    endif()
    if(NOT guide MATCHES "${option}[^a-z-]")
        string(APPEND failures "\n  ${GUIDE} does not name ${option}")
    endif()
endforeach()

run_checker(status listing --list)
string(REGEX REPLACE "[^\n]" "" newlines "${listing}")
string(LENGTH "${newlines}" check_count)

# One seed, one report; the seed in its first and last line.
run_checker(first_status first --seed 12345 "${MODULE}")
run_checker(second_status second --seed 12345 "${MODULE}")
run_checker(other_status other --seed 12346 "${MODULE}")
if(NOT first STREQUAL second)
    string(APPEND failures "\n  two runs with --seed 12345 differ:\n${first}\n${second}")
endif()
if(NOT first MATCHES "^filter-check [^\n]*seed 12345\n" OR NOT first MATCHES "\\(seed 12345\\)\n$")
    string(APPEND failures "\n  the report does not name its seed first and last:\n${first}")
endif()
string(REGEX MATCH "apply_result[^\n]*" sizes_12345 "${first}")
string(REGEX MATCH "apply_result[^\n]*" sizes_12346 "${other}")
if(sizes_12345 STREQUAL sizes_12346)
    string(APPEND failures "\n  seeds 12345 and 12346 drew the same sizes: ${sizes_12345}")
endif()
if(NOT first_status EQUAL 0 OR NOT other_status EQUAL 0)
    string(APPEND failures "\n  the passing module failed with a seed:\n${first}\n${other}")
endif()
run_checker(status json --json --seed 77 "${MODULE}")
if(NOT json MATCHES "^{\"seed\": 77,")
    string(APPEND failures "\n  the JSON report does not name its seed:\n${json}")
endif()

# A JUnit file that cannot be written stops the run before any check.
execute_process(COMMAND ${EMULATOR} "${CHECKER}" --junit "${WORK_DIR}/no such folder/report.xml" "${MODULE}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 2 OR NOT errors MATCHES "cannot write" OR output MATCHES "PASS")
    string(APPEND failures "\n  an unwritable --junit file: status ${status}, ${errors}${output}")
endif()

# Skipped rows, in text and in JUnit, over two modules.
file(MAKE_DIRECTORY "${WORK_DIR}")
set(junit "${WORK_DIR}/report.xml")
file(REMOVE "${junit}")
run_checker(status text --seed 5 --skip apply_bounds --skip module_cycles --junit "${junit}" "${MODULE}" "${BROKEN}")
math(EXPR total "2 * ${check_count}")
math(EXPR passed "${total} - 4 - 1")
if(NOT status EQUAL 1)
    string(APPEND failures "\n  status ${status} with a failing module, not 1")
endif()
string(REGEX MATCHALL "\n  SKIP  (apply_bounds|module_cycles) " skip_rows "${text}")
list(LENGTH skip_rows skip_count)
if(NOT skip_count EQUAL 4)
    string(APPEND failures "\n  ${skip_count} SKIP rows, not 4:\n${text}")
endif()
set(summary "FAIL: 2 modules, ${total} checks: ${passed} PASS, 0 WARN, 1 FAIL, 4 skipped (seed 5)")
string(REGEX MATCH "[^\n]*\n$" last_line "${text}")
if(NOT last_line STREQUAL "${summary}\n")
    string(APPEND failures "\n  the last line is not \"${summary}\":\n${text}")
endif()
if(NOT EXISTS "${junit}")
    string(APPEND failures "\n  --junit wrote no ${junit}")
else()
    file(READ "${junit}" xml)
    string(REGEX MATCHALL "<testcase " cases "${xml}")
    string(REGEX MATCHALL "<failure " failed "${xml}")
    string(REGEX MATCHALL "<skipped " skipped "${xml}")
    list(LENGTH cases case_count)
    list(LENGTH failed failure_count)
    list(LENGTH skipped skipped_count)
    if(NOT case_count EQUAL total OR NOT failure_count EQUAL 1 OR NOT skipped_count EQUAL 4 OR
       NOT xml MATCHES "name=\"apply_result\"><failure " OR NOT xml MATCHES "<property name=\"seed\" value=\"5\"/>")
        string(APPEND failures "\n  the JUnit report has ${case_count} cases, ${failure_count} failures and "
                               "${skipped_count} skipped, not ${total}, 1 and 4:\n${xml}")
    endif()
endif()

if(failures)
    message(FATAL_ERROR "filter-check's options:${failures}")
endif()
