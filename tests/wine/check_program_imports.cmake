# Checks that a Windows program built with MinGW-w64 needs no DLL beyond
# those every Windows installation has: KERNEL32, the C runtime, COM and the
# imaging component. Anything else would have to ship in the kit.
# Usage: cmake -DPROGRAM=<exe> -DOBJDUMP=<objdump> -P check_program_imports.cmake
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}" OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
string(REPLACE "DLL Name: " "" imports "${imports}")
string(TOLOWER "${imports}" imports)
message(STATUS "imported: ${imports}")
if(NOT "kernel32.dll" IN_LIST imports)
    message(FATAL_ERROR "${PROGRAM} imports no KERNEL32: objdump output not understood")
endif()
list(REMOVE_ITEM imports kernel32.dll msvcrt.dll ole32.dll windowscodecs.dll)
if(imports)
    message(FATAL_ERROR "${PROGRAM} imports ${imports}; only system DLLs are allowed")
endif()
