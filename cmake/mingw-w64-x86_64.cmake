# Cross-builds the program for Windows on x86-64 with Debian's MinGW-w64
# compiler, the "posix" thread variant: the "win32" variant has no std::thread
# or std::mutex. Programs and tests run under wine through CMake's emulator.
#
# Libraries, headers and CMake packages are looked up only below the MinGW
# root and the prefixes that scripts/setup-windows-deps fills, never in the
# host's /usr: glibc's headers break a MinGW build.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KMI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KMI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KMI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KMI_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KMI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime, libgcc and winpthreads are linked
# in, so it needs only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs and gtest discovery run the .exe under wine. The prefix and
# the quiet debug channel come from the environment (scripts/test-windows).
find_program(KMI_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(KMI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KMI_WINE})
endif()
