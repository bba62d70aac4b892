# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads
# flavour, for std::thread in the tests); the tests run through Wine.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VORX_MINGW x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${VORX_MINGW}-gcc-posix ${VORX_MINGW}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VORX_MINGW}-g++-posix ${VORX_MINGW}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VORX_MINGW}-windres)

# The toolchain's own libraries, headers and packages, and nothing of the
# build machine's; and the prefixes of CMAKE_PREFIX_PATH as they are (an SDK
# installed for Windows lives in a prefix of its own, not under the
# toolchain's root), so that -DCMAKE_PREFIX_PATH=<prefix> finds it as in a
# native build.
set(CMAKE_FIND_ROOT_PATH /usr/${VORX_MINGW} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs each Windows executable under Wine, without a display, in a
# Wine prefix of the build folder's own (scripts/test --windows makes it).
# Building needs no Wine: the tests ask for it (tests/CMakeLists.txt).
find_program(VORX_WINE NAMES wine64 wine)
if(VORX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${CMAKE_BINARY_DIR}/wine WINEDEBUG=-all
    DISPLAY= ${VORX_WINE})
endif()
