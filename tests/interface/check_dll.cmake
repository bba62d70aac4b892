# Checks one shipped DLL: the names in its export table, demangled, equal
# exactly the expected list (so a leaked symbol fails), and its import table
# names only Windows system DLLs (the toolchain's runtimes are linked in, and
# it never needs the other SDK library).
#
#   cmake -DCXXFILT=<c++filt> -DOBJDUMP=<objdump> -DLIBRARY=<file>
#         -DEXPECTED=<list> -DWORK=<scratch file> -P check_dll.cmake
cmake_minimum_required(VERSION 3.20)

foreach(var CXXFILT OBJDUMP LIBRARY EXPECTED WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
  OUTPUT_VARIABLE dump RESULT_VARIABLE dump_rc)
if(NOT dump_rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
endif()

# The name pointer table: "[   0] name" lines after its heading.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${LIBRARY} has no export name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(REGEX REPLACE "\n\n.*" "" table "${table}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${table}")
set(mangled "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${entry}")
  string(APPEND mangled "${name}\n")
endforeach()
include(${CMAKE_CURRENT_LIST_DIR}/compare_exports.cmake)

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${dump}")
if(imports STREQUAL "")
  message(SEND_ERROR "no import table read")
  set(failed TRUE)
endif()
foreach(entry IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: " "" dll "${entry}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|msvcrt|ucrtbase|ws2_32|advapi32|ntdll|api-ms-win-[a-z0-9-]+)\\.dll$")
    message(SEND_ERROR "imports ${dll}")
    set(failed TRUE)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "${LIBRARY} does not export exactly its interface, or needs more than the system")
endif()
list(LENGTH actual n)
message(STATUS "${LIBRARY}: ${n} exports as expected; imports ${imports}")
