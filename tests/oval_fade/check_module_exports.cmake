# Checks that a module exports CreateInstance and nothing else, and that it
# carries no static initialisers that would run when it is loaded.
# Usage: cmake -DMODULE=<path> -DNM=<nm> -P check_module_exports.cmake

execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
                OUTPUT_VARIABLE dynamic_symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} could not read ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${dynamic_symbols}")
set(exported "")
foreach(line IN LISTS lines)
    # "<address> <type> <name>"; absolute symbols (type A) are version nodes
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
        list(APPEND exported "${CMAKE_MATCH_2}")
    endif()
endforeach()
message(STATUS "exported: ${exported}")
if(NOT exported STREQUAL "CreateInstance")
    message(FATAL_ERROR "${MODULE} must export exactly CreateInstance, exports: ${exported}")
endif()

execute_process(COMMAND "${NM}" "${MODULE}" OUTPUT_VARIABLE all_symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} could not read the symbol table of ${MODULE}")
endif()
if(all_symbols MATCHES "_GLOBAL__sub_I_|_GLOBAL__sub_D_")
    message(FATAL_ERROR "${MODULE} has static initialisers or finalisers")
endif()
