# What both MinGW-w64 toolchain files share.
#
# The posix thread model, because GCC 12's win32 model has no std::mutex
# (which GoogleTest needs); -static links the GCC and C++ runtimes, and
# winpthread where anything uses it, into every binary, so that a DLL or test
# program needs nothing beyond the system's DLLs (KERNEL32 and the C runtime).
macro(oval_fade_use_mingw_w64 triple)
    find_program(CMAKE_C_COMPILER NAMES ${triple}-gcc-posix ${triple}-gcc REQUIRED)
    find_program(CMAKE_CXX_COMPILER NAMES ${triple}-g++-posix ${triple}-g++ REQUIRED)
    find_program(CMAKE_RC_COMPILER NAMES ${triple}-windres)
    set(CMAKE_FIND_ROOT_PATH /usr/${triple})
    set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
    set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
    set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
    set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
    set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
    set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
endmacro()
