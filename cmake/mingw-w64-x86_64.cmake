# Cross-compiles for Windows on x86-64 with Debian's MinGW-w64 (its posix flavour, which has
# std::thread) and runs the built programs under Wine, so that CTest can run the unit tests here.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(UDPRTT_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${UDPRTT_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UDPRTT_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${UDPRTT_MINGW_PREFIX}-windres)

# Headers and libraries come from the MinGW tree only; programs (Python, Wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${UDPRTT_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: the C++ runtime and winpthread linked in, so that it needs no DLL
# beyond those every Windows has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian keeps the 64-bit loader out of PATH; /usr/bin/wine picks it too when no 32-bit one exists.
find_program(UDPRTT_WINE NAMES wine64 wine HINTS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(UDPRTT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${UDPRTT_WINE})
endif()
