# Checks one shipped shared library: its defined dynamic symbols, demangled,
# equal exactly the expected list (so a leaked symbol fails); its SONAME; and
# that it needs no library but those NEEDED names (never the other SDK
# library), nor any version of one it does not need.
#
#   cmake -DNM=<nm> -DCXXFILT=<c++filt> -DOBJDUMP=<objdump> -DLIBRARY=<file>
#         -DEXPECTED=<list> -DSONAME=<soname> -DWORK=<scratch file>
#         -DNEEDED=<alternatives of a regular expression: libc|libm>
#         -P check_library.cmake
cmake_minimum_required(VERSION 3.20)

foreach(var NM CXXFILT OBJDUMP LIBRARY EXPECTED SONAME WORK NEEDED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

# Demangled after the version suffix is cut off: not every nm demangles a
# name that carries one.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(mangled "")
foreach(line IN LISTS nm_lines)
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ ]+)$")
    string(REGEX REPLACE "@@?[A-Za-z0-9_.]+$" "" name "${CMAKE_MATCH_1}")
    string(APPEND mangled "${name}\n")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected nm line: ${line}")
  endif()
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/compare_exports.cmake)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
  OUTPUT_VARIABLE dyn_out RESULT_VARIABLE dyn_rc)
if(NOT dyn_rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()
if(NOT dyn_out MATCHES "\n +SONAME +([^\n]+)\n" OR NOT CMAKE_MATCH_1 STREQUAL SONAME)
  message(SEND_ERROR "SONAME is not ${SONAME}")
  set(failed TRUE)
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dyn_out}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "^NEEDED +" "" lib "${entry}")
  if(NOT lib MATCHES "^(${NEEDED})\\.so")
    message(SEND_ERROR "needs ${lib}")
    set(failed TRUE)
  endif()
endforeach()
# A library without the C++ runtime among its entries must not ask for one
# of its versions either (as a symbol bound to whatever provides it).
if(NOT "libstdc++" MATCHES "^(${NEEDED})$")
  string(REGEX MATCHALL "(GLIBCXX|CXXABI)_[0-9.]+" cxx_versions "${dyn_out}")
  if(cxx_versions)
    list(REMOVE_DUPLICATES cxx_versions)
    message(SEND_ERROR "asks for the C++ runtime's versions ${cxx_versions}")
    set(failed TRUE)
  endif()
endif()

# Every symbol it takes from those libraries is bound to one of their
# versions; an unversioned one would be left to whatever the process has (or
# to nothing, in a C program). The toolchain's optional hooks are exempt.
if(NOT "libstdc++" MATCHES "^(${NEEDED})$")
  execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY}
    OUTPUT_VARIABLE undef_out RESULT_VARIABLE undef_rc)
  if(NOT undef_rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
  endif()
  string(REGEX MATCHALL "[^\n]+" undef_lines "${undef_out}")
  foreach(line IN LISTS undef_lines)
    string(REGEX REPLACE "^ *[A-Za-z] +" "" name "${line}")
    if(NOT name MATCHES "@" AND
       NOT name MATCHES "^(_ITM_(de)?registerTMCloneTable|__gmon_start__)$")
      message(SEND_ERROR "takes ${name} from the process, unversioned")
      set(failed TRUE)
    endif()
  endforeach()
endif()

if(failed)
  message(FATAL_ERROR "${LIBRARY} does not export exactly its interface")
endif()
list(LENGTH actual n)
message(STATUS "${LIBRARY}: ${n} symbols as expected, SONAME ${SONAME}")
