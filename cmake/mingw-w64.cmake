# Cross build for 64-bit Windows with Debian's MinGW-w64 GCC (POSIX thread model, for std::thread
# and std::mutex). TOLVO_WINDOWS_PREFIXES names the folders that hold the Windows builds of Qt and
# libcurl (scripts/windows-build.sh unpacks them); packages, headers and libraries are looked up
# only there and in the MinGW sysroot, never among the Linux ones.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVO_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOLVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TOLVO_MINGW}-windres)
set(CMAKE_AR ${TOLVO_MINGW}-ar CACHE FILEPATH "ar")
set(CMAKE_RANLIB ${TOLVO_MINGW}-ranlib CACHE FILEPATH "ranlib")

# try_compile projects see the toolchain file again, without the cache: pass the prefixes on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVO_WINDOWS_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${TOLVO_MINGW} ${TOLVO_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 wide-character API throughout.
add_compile_definitions(_WIN32_WINNT=0x0A00 UNICODE _UNICODE)
