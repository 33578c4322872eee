# Holds a program's manual page to its --help: every option --help offers
# (and '-', where --help names it) is described in the page, and every
# option the page's synopsis or option headings name is one --help prints,
# so that neither can gain or lose an option alone.
# Usage: cmake -DPROGRAM=<program> -DMANUAL=<page.1> [-DEMULATOR=<program|args>]
#              -P check_manual_page.cmake
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" EMULATOR "${EMULATOR}")

execute_process(COMMAND ${EMULATOR} "${PROGRAM}" --help RESULT_VARIABLE status OUTPUT_VARIABLE help
                ERROR_VARIABLE errors)
string(REPLACE "\r" "" help "${help}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help: status ${status}\n${errors}")
endif()
file(READ "${MANUAL}" manual)

# Options as --help offers them: every option of its usage lines (those that
# begin with the program's name or "usage:"), and the option that begins each
# indented line of its list. Options named in the prose ("ulimit -v") are
# not the program's.
function(options_in text program result)
    # Brackets and semicolons would split CMake's lists where the text does not.
    string(REGEX REPLACE "[][;]" " " text "${text}")
    string(REPLACE "\n" ";" lines "${text}")
    set(found "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^ *(usage: +)?${program} " OR line MATCHES "^usage: ")
            string(REGEX MATCHALL "[ |]--?[a-z][a-z0-9-]*" usage_options "${line}")
            list(TRANSFORM usage_options REPLACE "^[ |]" "")
            list(APPEND found ${usage_options})
        elseif(line MATCHES "^ +(--?[a-z][a-z0-9-]*)")
            list(APPEND found "${CMAKE_MATCH_1}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES found)
    set(${result} "${found}" PARENT_SCOPE)
endfunction()

# troff spells every hyphen of an option as "\-".
function(troff_pattern option result)
    string(REPLACE "-" "\\\\-" pattern "${option}")
    set(${result} "${pattern}" PARENT_SCOPE)
endfunction()

set(failures "")
get_filename_component(program_name "${PROGRAM}" NAME_WE)
options_in("${help}" "${program_name}" help_options)
list(LENGTH help_options help_option_count)
if(help_option_count LESS 5)
    string(APPEND failures "\n  --help names only ${help_options}")
endif()
foreach(option IN LISTS help_options)
    troff_pattern("${option}" pattern)
    if(NOT manual MATCHES "${pattern}([^a-z0-9\\\\-]|\\\\f)")
        string(APPEND failures "\n  ${MANUAL} does not describe ${option}")
    endif()
endforeach()
if(help MATCHES "'-'" AND NOT manual MATCHES "\n\\.B \\\\-\n")
    string(APPEND failures "\n  --help names '-' as a file, and ${MANUAL} has no .B \\- for it")
endif()

# The options the page offers: those its synopsis shows in bold, and those
# its option headings (the line after each .TP) name.
string(REGEX MATCH "\n\\.SH SYNOPSIS\n.*\n\\.SH DESCRIPTION\n" synopsis "${manual}")
string(REGEX MATCHALL "\\\\fB(\\\\-)+[a-z]([a-z0-9]|\\\\-)*" offered "${synopsis}")
string(REGEX MATCHALL "\n\\.TP\n\\.B[IR]? [^\n]*" headings "${manual}")
foreach(heading IN LISTS headings)
    string(REGEX MATCHALL "(^|[ \"])(\\\\-)+[a-z]([a-z0-9]|\\\\-)*" heading_options "${heading}")
    list(APPEND offered ${heading_options})
endforeach()
list(TRANSFORM offered REPLACE "^(\\\\fB|[ \"])" "")
list(TRANSFORM offered REPLACE "\\\\-" "-")
list(REMOVE_DUPLICATES offered)
list(LENGTH offered offered_count)
if(offered_count LESS 5)
    string(APPEND failures "\n  ${MANUAL} offers only ${offered}")
endif()
foreach(option IN LISTS offered)
    if(NOT option IN_LIST help_options)
        string(APPEND failures "\n  ${MANUAL} describes ${option}, which --help does not name")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "the manual page and --help of ${PROGRAM} differ:${failures}")
endif()
