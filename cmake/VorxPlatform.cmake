# What differs between platforms in the build, in one place: the socket
# layer's platform file, what it links, and how a shared library exports its
# interface and stands alone.
if(WIN32)
  set(VORX_SOCKET_PLATFORM_SOURCE libs/nk/nksocket_win.cpp)
  set(VORX_SOCKET_PLATFORM_LIBRARIES ws2_32)
  # Every program (tests and examples too) carries the toolchain's runtimes,
  # as the DLLs do, so that it runs with nothing beside it but the SDK.
  if(MINGW)
    add_link_options(-static-libgcc -static-libstdc++ -static)
  endif()
  # M_PI and the other constants of <cmath>, which POSIX declares anyway.
  add_compile_definitions(_USE_MATH_DEFINES)
  # mingw-w64's C99 printf family (%zu, %lld), which prints what glibc does,
  # instead of msvcrt's.
  if(MINGW)
    add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
  endif()
  # Programs and DLLs side by side, where Windows looks for a DLL first.
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
else()
  # Linux, and on paper macOS and the BSDs.
  set(VORX_SOCKET_PLATFORM_SOURCE libs/nk/nksocket_posix.cpp)
  set(VORX_SOCKET_PLATFORM_LIBRARIES "")
endif()

# vorx_sdk_windows_files(<target> "<description>")
#
# Windows: a version resource carrying the SDK's version (the file's
# properties show it), and the debug information moved out of the DLL into
# <dll>.debug beside it, which the DLL names (.gnu_debuglink) for a debugger
# to find: the DLL installs stripped, and
# `cmake --install <build> --component debug` adds the .debug files.
function(vorx_sdk_windows_files target description)
  if(NOT WIN32)
    return()
  endif()
  set(VORX_RC_NAME ${target})
  set(VORX_RC_DESCRIPTION "${description}")
  configure_file(${PROJECT_SOURCE_DIR}/sdk/vorxversion.rc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  if(CMAKE_OBJCOPY)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
        $<TARGET_FILE:${target}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all
        --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
      VERBATIM)
    install(FILES $<TARGET_FILE:${target}>.debug DESTINATION ${CMAKE_INSTALL_BINDIR}
      COMPONENT debug EXCLUDE_FROM_ALL)
  endif()
endfunction()

# vorx_sdk_link_options(<target> <version script>)
#
# ELF: a version script keeps local what the compiler exports anyway
# (instances of standard-library templates), and every symbol is resolved at
# link time. Windows: __declspec(dllexport) (sdk/vorxexport.h) marks the
# interface and nothing else is exported; the DLL is named as DllImport and
# ctypes look for it (no "lib"), with an import library beside it; the
# toolchain's C and C++ runtimes (and winpthread) are linked in, so that it
# needs only the system's DLLs.
function(vorx_sdk_link_options target map)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib")
    if(MINGW)
      target_link_options(${target} PRIVATE
        -static-libgcc -static-libstdc++ -static
        -Wl,--exclude-all-symbols -Wl,--no-undefined)
    endif()
  elseif(APPLE)
    # Mach-O (untested: nothing builds for macOS here): hidden visibility
    # leaves the marked interface, and ld64 resolves every symbol at link
    # time by default. An -exported_symbols_list would be the version
    # script's counterpart, should template instances leak.
    target_link_options(${target} PRIVATE -Wl,-undefined,error)
  else()
    set_target_properties(${target} PROPERTIES
      LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${map})
    target_link_options(${target} PRIVATE
      -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/${map}
      -Wl,--exclude-libs,ALL)
    # Every symbol resolved at link time, so that the library needs nothing
    # but the C and C++ runtimes. The sanitizer runtimes are resolved by the
    # executable instead.
    if(NOT VORX_SANITIZE AND NOT VORX_FUZZ)
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
endfunction()

# ELF, with g++ or clang++ alike: a shared library can carry the C++ runtime
# (libstdc++) inside, hidden, so that it needs no libstdc++ of the system's.
# Not in sanitizer and fuzzer builds, whose runtimes interpose on the shared
# C++ runtime; Windows DLLs carry their runtimes through vorx_sdk_link_options.
if(NOT WIN32 AND NOT APPLE AND NOT VORX_SANITIZE AND NOT VORX_FUZZ AND
   CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(VORX_STANDALONE_CXX_RUNTIME ON)
else()
  set(VORX_STANDALONE_CXX_RUNTIME OFF)
endif()

# vorx_standalone_cxx_runtime(<target>)
#
# Links the runtime in where VORX_STANDALONE_CXX_RUNTIME says so, with unused
# sections dropped, so that it asks no more of the C library than its own
# code needs. The unwinder stays the system's shared libgcc_s: a private copy
# would meet the program's when an exception crosses the library (a callback
# that throws) and abort the process. The library is never unloaded once
# loaded (-z nodelete): the runtime's emergency exception pool, allocated as
# it loads, would be lost on every unload. __cxa_pure_virtual comes from
# inside (sdk/vorxruntime.cpp): the runtime leaves it to the process
# otherwise, where a C program has none.
function(vorx_standalone_cxx_runtime target)
  if(NOT VORX_STANDALONE_CXX_RUNTIME)
    return()
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/vorxruntime.cpp)
  target_link_options(${target} PRIVATE -static-libstdc++ -Wl,--gc-sections -Wl,-z,nodelete)
endfunction()
