# Cross-building for 64-bit Windows on Debian with mingw-w64 (POSIX threads,
# so that std::thread and std::mutex are there), against the Windows
# libraries that scripts/windows/build-deps.sh builds from Debian's sources:
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DOMBRIX_WINDOWS_PREFIX=<the prefix the script printed>
#
# scripts/build-windows.sh does all of it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OMBRIX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OMBRIX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMBRIX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${OMBRIX_MINGW}-windres)
set(CMAKE_AR ${OMBRIX_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${OMBRIX_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

# The toolchain file is read again for every check CMake compiles: pass the
# prefix on to those.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES OMBRIX_WINDOWS_PREFIX)
if(NOT OMBRIX_WINDOWS_PREFIX)
  message(FATAL_ERROR "OMBRIX_WINDOWS_PREFIX: the folder of the Windows libraries (scripts/windows/build-deps.sh prints it)")
endif()

# Libraries, headers and packages come from the prefix and the compiler's own
# folder only, never from the Linux system; programs run here.
set(CMAKE_FIND_ROOT_PATH ${OMBRIX_WINDOWS_PREFIX} /usr/${OMBRIX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${OMBRIX_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Boost is used as headers only, from the prefix's include folder.
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_INCLUDE_DIR ${OMBRIX_WINDOWS_PREFIX}/include)
set(OPENSSL_ROOT_DIR ${OMBRIX_WINDOWS_PREFIX})
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
