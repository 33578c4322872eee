# Runs a host that must fail: it has to get as far as printing EXPECT (so the
# module was loaded and an object created) and then end with a non-zero
# status or a crash. Shows that the harness catches a wrong table layout or
# calling convention rather than passing whatever happens.
# A crash counts as failing even where the status it leaves is 0: the host
# then never prints SUCCESS.
# Usage: cmake -DEXPECT=<text> -DSUCCESS=<text> -P expect_failure.cmake <program> [arguments...]

set(command "")
set(index 0)
set(past_script FALSE)
while(index LESS CMAKE_ARGC)
    if(past_script)
        list(APPEND command "${CMAKE_ARGV${index}}")
    elseif(CMAKE_ARGV${index} MATCHES "expect_failure\\.cmake$")
        set(past_script TRUE)
    endif()
    math(EXPR index "${index} + 1")
endwhile()

execute_process(COMMAND ${command} OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result
                TIMEOUT 60)
message(STATUS "status: ${result}\n${output}${errors}")
if(NOT output MATCHES "${EXPECT}")
    message(FATAL_ERROR "the host did not get as far as \"${EXPECT}\", so this row proves nothing")
endif()
if(result STREQUAL "0" AND output MATCHES "${SUCCESS}")
    message(FATAL_ERROR "the host passed, but it must fail")
endif()
