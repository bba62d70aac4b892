# vorx_add_flavour(<target> CHECKED|RELEASE|BINDING <sources...>)
#
# One static library per flavour from the same sources. VORX_DIAGNOSTICS is
# the single switch for the diagnostics of the checked build; only
# libs/nk/nkdiagnostic.cpp reads it (NkCheckedDiagnostic). The binding
# flavour is the release one with the checked one's diagnostics, which the
# protocol core routes to its binding.
function(vorx_flavour_settings target flavour)
  if(flavour STREQUAL "CHECKED")
    target_compile_definitions(${target} PRIVATE VORX_DIAGNOSTICS=1)
    # A Release or RelWithDebInfo build type adds -DNDEBUG; take it back.
    target_compile_options(${target} PRIVATE -UNDEBUG)
  elseif(flavour STREQUAL "RELEASE")
    target_compile_definitions(${target} PRIVATE VORX_DIAGNOSTICS=0 NDEBUG)
    target_compile_options(${target} PRIVATE -O2)
  elseif(flavour STREQUAL "BINDING")
    target_compile_definitions(${target} PRIVATE VORX_DIAGNOSTICS=1 NDEBUG)
    target_compile_options(${target} PRIVATE -O2)
  else()
    message(FATAL_ERROR "unknown flavour ${flavour}")
  endif()
endfunction()

function(vorx_add_flavour target flavour)
  add_library(${target} STATIC ${ARGN})
  # The base library's and the protocol's headers (Nk/, misc/), and the
  # protocol client's own (vorxclient.h, vorxadaptivesampler.h).
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/libs/include
    ${PROJECT_SOURCE_DIR}/client)
  target_link_libraries(${target} PUBLIC ${VORX_SOCKET_PLATFORM_LIBRARIES})
  vorx_flavour_settings(${target} ${flavour})
endfunction()

# vorx_sanitizer_preload(<var>)
#
# What an interpreter (Python, Mono) must preload to load a sanitized library
# of ours: clang's shared ASan runtime, which holds the UBSan handlers too, or
# g++'s libasan and libubsan; space-separated, for LD_PRELOAD. Empty without
# VORX_SANITIZE. <var>_MISSING is set to the first runtime not found.
function(vorx_sanitizer_preload var)
  set(preload "")
  set(missing "")
  if(VORX_SANITIZE)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      set(runtimes libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so)
    else()
      set(runtimes libasan.so libubsan.so)
    endif()
    foreach(runtime ${runtimes})
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        set(missing ${runtime})
        break()
      endif()
      string(APPEND preload " ${path}")
    endforeach()
    string(STRIP "${preload}" preload)
  endif()
  set(${var} "${preload}" PARENT_SCOPE)
  set(${var}_MISSING "${missing}" PARENT_SCOPE)
endfunction()
