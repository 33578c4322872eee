# What both MinGW-w64 toolchain files share. They build this project, and the
# Windows kit carries them (in toolchains/) for building filters and hosts
# against the kit.
#
# The posix thread model, because GCC 12's win32 model has no std::mutex
# (which GoogleTest needs); -static links the GCC and C++ runtimes, and
# winpthread where anything uses it, into every binary, so that a DLL or
# program needs nothing beyond the system's DLLs (KERNEL32 and the C runtime).
#
# Inside a kit the kit's own folder is a find root, so that find_package(OvalFade)
# finds it with no other setting, and Wine, where it is installed, runs what
# the build made (ctest, and filter-check.exe in a module's tests).
macro(oval_fade_use_mingw_w64 triple)
    set(OVAL_FADE_MINGW_TRIPLE ${triple})
    find_program(CMAKE_C_COMPILER NAMES ${triple}-gcc-posix ${triple}-gcc REQUIRED)
    find_program(CMAKE_CXX_COMPILER NAMES ${triple}-g++-posix ${triple}-g++ REQUIRED)
    find_program(CMAKE_RC_COMPILER NAMES ${triple}-windres)
    set(CMAKE_FIND_ROOT_PATH /usr/${triple})
    get_filename_component(oval_fade_kit_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
    if(EXISTS "${oval_fade_kit_root}/lib/cmake/OvalFade/OvalFadeConfig.cmake")
        list(PREPEND CMAKE_FIND_ROOT_PATH "${oval_fade_kit_root}")
        # An emulator the project names itself is kept.
        if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
            find_program(OVAL_FADE_KIT_WINE wine)
            if(OVAL_FADE_KIT_WINE)
                set(CMAKE_CROSSCOMPILING_EMULATOR "${OVAL_FADE_KIT_WINE}")
            else()
                message(WARNING "Wine not found: ctest cannot run filter-check.exe or other Windows programs")
            endif()
        endif()
    endif()
    set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
    set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
endmacro()
