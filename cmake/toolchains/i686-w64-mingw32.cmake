# Cross build for 32-bit Windows with MinGW-w64 (Debian's mingw-w64 package).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
oval_fade_use_mingw_w64(i686-w64-mingw32)
