# Checks that the operations of a 32-bit Windows module are __thiscall, as a
# host built with Microsoft's compiler calls them: each operation with stack
# arguments pops them itself (ret $n, n the bytes of its arguments after the
# object pointer, which travels in ECX). A cdecl operation would end with a
# plain ret and leave them to the caller. Runs where no 32-bit Wine does.
# Usage: cmake -DMODULE=<dll> -DOBJDUMP=<objdump> -P check_thiscall.cmake

execute_process(COMMAND "${OBJDUMP}" -d "${MODULE}" OUTPUT_VARIABLE code RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} could not disassemble ${MODULE}")
endif()

# symbol (mangled, with the leading underscore of 32-bit Windows) and the bytes
# of stack arguments it must pop
set(operations
    "__ZNK14OvalFadeFilter5ApplyEiiPKhPhi=0x14"
    "__ZN14ConcreteFilterI14OvalFadeFilterE24ScalarDeletingDestructorEj=0x4"
    "__ZNK10FilterBase17FindNextSeparatorEPKc=0x4")
foreach(operation IN LISTS operations)
    string(REPLACE "=" ";" parts "${operation}")
    list(GET parts 0 symbol)
    list(GET parts 1 popped)
    string(FIND "${code}" "<${symbol}>:\n" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "${symbol} not found in ${MODULE}")
    endif()
    string(SUBSTRING "${code}" ${start} -1 body)
    string(FIND "${body}" "\n\n" end)
    string(SUBSTRING "${body}" 0 ${end} body)
    string(REGEX MATCHALL "\tret[^\n]*" returns "${body}")
    if(NOT returns)
        message(FATAL_ERROR "${symbol} has no ret")
    endif()
    foreach(return IN LISTS returns)
        string(STRIP "${return}" return)
        if(NOT return MATCHES "^ret +\\$${popped}$")
            message(FATAL_ERROR "${symbol} ends with '${return}', not 'ret $${popped}': not __thiscall")
        endif()
    endforeach()
    message(STATUS "${symbol}: ${returns}")
endforeach()
