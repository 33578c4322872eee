# Checks a Windows module built with MinGW-w64: it exports exactly the
# undecorated CreateInstance, imports nothing but KERNEL32 and the C runtime
# (the GCC and C++ runtimes are linked in), and carries no static initialisers
# that would run when it is loaded.
# Usage: cmake -DMODULE=<dll> -DOBJDUMP=<objdump> -DNM=<nm> -P check_windows_module.cmake

execute_process(COMMAND "${OBJDUMP}" -p "${MODULE}" OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]*\n" lines "${headers}")

set(exported "")
set(imported "")
set(in_name_table FALSE)
foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
        set(in_name_table TRUE)
    elseif(in_name_table AND line MATCHES "^\\[ *[0-9]+\\] (.+)$")
        list(APPEND exported "${CMAKE_MATCH_1}")
    elseif(in_name_table)
        set(in_name_table FALSE)
    endif()
    if(line MATCHES "^DLL Name: (.+)$")
        list(APPEND imported "${CMAKE_MATCH_1}")
    endif()
endforeach()
message(STATUS "exported: ${exported}")
message(STATUS "imported: ${imported}")

if(NOT exported STREQUAL "CreateInstance")
    message(FATAL_ERROR "${MODULE} must export exactly CreateInstance, exports: ${exported}")
endif()
foreach(dll IN LISTS imported)
    string(TOLOWER "${dll}" dll)
    if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")
        message(FATAL_ERROR "${MODULE} imports ${dll}; only KERNEL32 and the C runtime are allowed")
    endif()
endforeach()
if(NOT imported MATCHES "[Kk][Ee][Rr][Nn][Ee][Ll]32")
    message(FATAL_ERROR "${MODULE} imports no KERNEL32: objdump output not understood")
endif()

execute_process(COMMAND "${NM}" "${MODULE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} could not read the symbol table of ${MODULE}")
endif()
# The statically linked C++ runtime brings one initialiser of its own, the
# emergency pool for exceptions (its symbol names __gnu_cxx::__freeres); any
# other would be code of the module's own running at load time.
string(REGEX MATCHALL "_GLOBAL__sub_[ID]_[A-Za-z0-9_]+" initialisers "${symbols}")
list(REMOVE_DUPLICATES initialisers)
list(REMOVE_ITEM initialisers _GLOBAL__sub_I__ZN9__gnu_cxx9__freeresEv)
if(initialisers)
    message(FATAL_ERROR "${MODULE} has static initialisers or finalisers: ${initialisers}")
endif()
