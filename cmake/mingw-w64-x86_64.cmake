# Cross-build for 64-bit Windows with Debian's mingw-w64 (package
# g++-mingw-w64-x86-64-posix). The -posix compilers are named explicitly:
# std::thread needs the posix thread model, and installing the win32 variant
# switches the plain x86_64-w64-mingw32-g++ name over to it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FILTER_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FILTER_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FILTER_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${FILTER_MINGW_PREFIX}-windres)

# Libraries and headers from the mingw-w64 tree only; programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${FILTER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
