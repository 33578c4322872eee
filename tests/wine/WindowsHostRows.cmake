# The Windows rows: the DLL's exports and imports, a host built by Microsoft's
# C++ ABI, and the rows that must fail, so that the harness is shown to catch a
# wrong table layout or calling convention.

add_test(NAME windows_module_exports_and_imports
         COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:oval_fade> -DOBJDUMP=${CMAKE_OBJDUMP}
                 -DNM=${CMAKE_NM} -P ${CMAKE_CURRENT_SOURCE_DIR}/check_windows_module.cmake)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_test(NAME windows_x86_operations_are_thiscall
             COMMAND ${CMAKE_COMMAND} -DMODULE=$<TARGET_FILE:oval_fade> -DOBJDUMP=${CMAKE_OBJDUMP}
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/check_thiscall.cmake)
endif()

# The same filter with a plain virtual destructor: the Itanium table.
add_library(itanium_table_module MODULE fixtures/itanium_table_module.cpp)
target_link_libraries(itanium_table_module PRIVATE filter_sdk)
set_target_properties(itanium_table_module PROPERTIES PREFIX "")
oval_fade_target_warnings(itanium_table_module)

# Both hosts print "created a filter object" once CreateInstance has answered
# and "answered" only when every check passed.
set(expect_failure ${CMAKE_COMMAND} -DEXPECT=created\ a\ filter\ object -DSUCCESS=answered
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/abi/expect_failure.cmake)

# The plain-C host with cdecl calls against the __thiscall operations of the
# 32-bit DLL: the object pointer is not where the operations look for it.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    add_executable(table_host_cdecl abi/table_host.c)
    target_compile_definitions(table_host_cdecl PRIVATE TABLE_HOST_CALL_CDECL)
    set_target_properties(table_host_cdecl PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
    oval_fade_target_warnings(table_host_cdecl)
    if(OVAL_FADE_CAN_RUN_TESTS)
        add_test(NAME table_host_cdecl_fails_against_thiscall
                 COMMAND ${expect_failure} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:table_host_cdecl>
                         $<TARGET_FILE:oval_fade>)
    endif()
endif()

# A host of Microsoft's C++ ABI, compiled by clang for the MSVC target and
# linked by lld-link against import libraries made from two small .def files:
# it needs no Microsoft headers, libraries or runtime.
find_program(OVAL_FADE_CLANGXX NAMES clang++ clang)
find_program(OVAL_FADE_LLD_LINK lld-link)
find_program(OVAL_FADE_LLVM_DLLTOOL llvm-dlltool)
if(NOT (OVAL_FADE_CLANGXX AND OVAL_FADE_LLD_LINK AND OVAL_FADE_LLVM_DLLTOOL))
    message(WARNING "clang, lld-link or llvm-dlltool missing: no Microsoft-ABI host test")
    return()
endif()

set(host_dir ${CMAKE_CURRENT_BINARY_DIR}/microsoft_host)
set(abi_dir ${CMAKE_CURRENT_SOURCE_DIR}/abi)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(msvc_triple x86_64-pc-windows-msvc)
    set(dlltool_machine i386:x86-64)
    # 64-bit import names carry no stdcall decoration.
    file(READ ${abi_dir}/kernel32.def kernel32_def)
    string(REGEX REPLACE "@[0-9]+" "" kernel32_def "${kernel32_def}")
    file(WRITE ${host_dir}/kernel32.def "${kernel32_def}")
    set(kill_at "")
else()
    set(msvc_triple i686-pc-windows-msvc)
    set(dlltool_machine i386)
    configure_file(${abi_dir}/kernel32.def ${host_dir}/kernel32.def COPYONLY)
    set(kill_at -k)
endif()

set(host_flags -std=c++17 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector -nostdinc++
               -Wall -Wextra -Wpedantic -Wno-language-extension-token -Wnon-virtual-dtor -Wshadow)
if(OVAL_FADE_WARNINGS_AS_ERRORS)
    list(APPEND host_flags -Werror)
endif()

add_custom_command(
    OUTPUT ${host_dir}/kernel32.lib ${host_dir}/msvcrt.lib
    COMMAND ${OVAL_FADE_LLVM_DLLTOOL} -m ${dlltool_machine} -d ${host_dir}/kernel32.def
            -l ${host_dir}/kernel32.lib ${kill_at}
    COMMAND ${OVAL_FADE_LLVM_DLLTOOL} -m ${dlltool_machine} -d ${abi_dir}/msvcrt.def -l ${host_dir}/msvcrt.lib
    DEPENDS ${host_dir}/kernel32.def ${abi_dir}/msvcrt.def
    COMMENT "Import libraries for the Microsoft-ABI host")
add_custom_command(
    OUTPUT ${host_dir}/microsoft_host.obj
    COMMAND ${OVAL_FADE_CLANGXX} --target=${msvc_triple} ${host_flags}
            -isystem ${abi_dir}/freestanding -I${PROJECT_SOURCE_DIR}/include
            -c ${abi_dir}/microsoft_host.cpp -o ${host_dir}/microsoft_host.obj
    DEPENDS ${abi_dir}/microsoft_host.cpp ${abi_dir}/freestanding/cstdint
            ${PROJECT_SOURCE_DIR}/include/filter_sdk/filter.h ${PROJECT_SOURCE_DIR}/include/filter_sdk/filter_base.h
    COMMENT "Compiling the Microsoft-ABI host for ${msvc_triple}")
add_custom_command(
    OUTPUT ${host_dir}/microsoft_host.exe
    COMMAND ${OVAL_FADE_LLD_LINK} /nologo /entry:HostMain /subsystem:console /nodefaultlib
            ${host_dir}/microsoft_host.obj ${host_dir}/kernel32.lib ${host_dir}/msvcrt.lib
            /out:${host_dir}/microsoft_host.exe
    DEPENDS ${host_dir}/microsoft_host.obj ${host_dir}/kernel32.lib ${host_dir}/msvcrt.lib
    COMMENT "Linking the Microsoft-ABI host")
add_custom_target(microsoft_host ALL DEPENDS ${host_dir}/microsoft_host.exe)

if(OVAL_FADE_CAN_RUN_TESTS)
    add_test(NAME microsoft_host_calls_all_five_operations
             COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${host_dir}/microsoft_host.exe $<TARGET_FILE:oval_fade>)
    oval_fade_pass_when_printed(microsoft_host_calls_all_five_operations "all five operations answered")
    add_test(NAME microsoft_host_fails_against_itanium_table
             COMMAND ${expect_failure} ${CMAKE_CROSSCOMPILING_EMULATOR} ${host_dir}/microsoft_host.exe
                     $<TARGET_FILE:itanium_table_module>)
endif()
