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
