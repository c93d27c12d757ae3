# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 toolchain
# (g++-mingw-w64-x86-64-posix: GCC with POSIX threads, so std::thread and
# std::mutex work). Tests run under wine64 through the emulator below.
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ULOGI_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ULOGI_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ULOGI_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ULOGI_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ULOGI_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ULOGI_WINE_LOADER /usr/lib/wine/wine64 CACHE FILEPATH "wine64 loader that runs the tests")
set(CMAKE_CROSSCOMPILING_EMULATOR ${ULOGI_WINE_LOADER})
