# Cross build for 32-bit Windows with MinGW-w64 (Debian's mingw-w64 package).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
oval_fade_use_mingw_w64(i686-w64-mingw32)

# The effect is defined in IEEE double and float arithmetic. x87 code keeps
# intermediates at 80 bits (a square past 2^24 is not rounded to its float), so
# every target, the tests' reference and expectations included, computes in
# SSE2 instead.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
