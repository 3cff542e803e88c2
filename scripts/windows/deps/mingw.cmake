# The cross toolchain of the library recipes (build-deps.sh): 64-bit Windows
# with mingw-w64's POSIX-threads compilers. Headers, libraries and packages
# come from the recipe's own dependencies (OMBRIX_DEPS_ROOT) and the
# compiler's folder, never from the Linux system.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OMBRIX_DEPS_ROOT)
set(CMAKE_FIND_ROOT_PATH ${OMBRIX_DEPS_ROOT} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
