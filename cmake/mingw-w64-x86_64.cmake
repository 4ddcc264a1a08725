# Cross build for Windows x86-64 (10 and later) with Debian's MinGW-w64 and
# its posix thread model, which C++'s threads need. scripts/windows.sh
# passes the folders of the static OpenSSL and RE2 it built, and a folder of
# links to Debian's header-only libraries:
#   cmake -S . -B build-windows --toolchain cmake/mingw-w64-x86_64.cmake \
#     -DFJDX_MINGW_RAIZ="<openssl>;<re2>" -DFJDX_CABECERAS=<links>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_STRIP x86_64-w64-mingw32-strip)

# Libraries and their headers only from those folders: the host's are
# Linux builds.
set(CMAKE_FIND_ROOT_PATH ${FJDX_MINGW_RAIZ})
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FJDX_MINGW_RAIZ)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_USE_STATIC_LIBS TRUE)
