# filter_sdk_add_module(<target> SOURCES <source>...)
#
# A loadable filter module with the settings every host relies on: a MODULE
# library named without the `lib` prefix (oval_fade.so, oval_fade.dll),
# linked with the common filter base, symbols hidden, CreateInstance its one
# export, and no undefined symbol left for the loader to resolve. On Windows
# it also carries its compiler's runtimes inside it, so that it needs no DLL
# beyond the system's, and the header gives its objects the table layout of
# Microsoft's compiler whatever compiler builds it. With MinGW-w64 its
# sources are compiled without exception support, and the framework's
# allocation functions and its one-time initialisation are linked in whatever
# the module uses (framework/module_allocation.cpp says why): the statically
# linked runtimes would otherwise leave memory behind at every unload.
#
# Set FILTER_SDK_MODULE_ALLOW_UNDEFINED to ON for sanitizer builds, whose
# runtimes are resolved by the loading executable rather than the module.
set(FILTER_SDK_MODULE_EXPORTS_DIR ${CMAKE_CURRENT_LIST_DIR})

function(filter_sdk_add_module target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES")
    if(NOT arg_SOURCES)
        message(FATAL_ERROR "filter_sdk_add_module(${target}): no SOURCES given")
    endif()
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "filter_sdk_add_module(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()

    add_library(${target} MODULE ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE OvalFade::filter_framework)
    set_target_properties(${target} PROPERTIES
        PREFIX ""
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)

    if(WIN32)
        target_sources(${target} PRIVATE ${FILTER_SDK_MODULE_EXPORTS_DIR}/filter_module.def)
        if(MSVC)
            set_target_properties(${target} PROPERTIES MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
        else()
            # The 32-bit C symbol carries the leading underscore of its ABI.
            if(CMAKE_SIZEOF_VOID_P EQUAL 4)
                set(once_symbol ___wrap_pthread_once)
            else()
                set(once_symbol __wrap_pthread_once)
            endif()
            target_link_options(${target} PRIVATE -static "LINKER:--wrap=pthread_once" "LINKER:-u,${once_symbol}")
            target_compile_options(${target} PRIVATE -fno-exceptions)
        endif()
    else()
        set(version_script ${FILTER_SDK_MODULE_EXPORTS_DIR}/filter_module.map)
        target_link_options(${target} PRIVATE "LINKER:--version-script=${version_script}")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
        if(NOT FILTER_SDK_MODULE_ALLOW_UNDEFINED)
            target_link_options(${target} PRIVATE "LINKER:-z,defs")
        endif()
    endif()
endfunction()
