# The parts of the build: each is an option and a folder with its own
# CMakeLists.txt. A part that is on must be there, and so must the parts it
# needs: the configuration fails with the reason rather than leaving it out.
#
#   vorx_part(<option> <folder> ON|OFF "<what it builds>" [REQUIRES <option>...])
#       declares the option; the folder is added by vorx_add_parts(), in the
#       order of declaration.
#   vorx_add_parts()
#   vorx_add_folder(<folder>)
#       a folder (below the current one) that the build cannot do without:
#       added, or a clear failure.

# Fails unless <folder> (absolute) has a CMakeLists.txt; the message is
# "<why>, but <folder>/CMakeLists.txt is missing ... <remedy>".
function(vorx_require_folder folder why remedy)
  if(NOT EXISTS ${folder}/CMakeLists.txt)
    file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${folder})
    message(FATAL_ERROR "${why}, but ${shown}/CMakeLists.txt is missing from "
                        "${PROJECT_SOURCE_DIR}. ${remedy}")
  endif()
endfunction()

function(vorx_part option folder default what)
  cmake_parse_arguments(PART "" "" "REQUIRES" ${ARGN})
  option(${option} "Build ${what} (${folder}/)" ${default})
  if(NOT ${option})
    return()
  endif()
  foreach(required ${PART_REQUIRES})
    if(NOT ${required})
      message(FATAL_ERROR "${option} is ON and needs ${required}, which is OFF: turn "
                          "${required} on, or configure with -D${option}=OFF.")
    endif()
  endforeach()
  vorx_require_folder(${PROJECT_SOURCE_DIR}/${folder} "${option} is ON"
    "Restore the folder, or configure with -D${option}=OFF to build without ${what}.")
  set_property(GLOBAL APPEND PROPERTY VORX_PART_FOLDERS ${folder})
endfunction()

macro(vorx_add_parts)
  get_property(vorx_part_folders GLOBAL PROPERTY VORX_PART_FOLDERS)
  foreach(vorx_part_folder ${vorx_part_folders})
    add_subdirectory(${vorx_part_folder})
  endforeach()
endmacro()

function(vorx_add_folder folder)
  file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  vorx_require_folder(${CMAKE_CURRENT_SOURCE_DIR}/${folder} "The build needs ${shown}/"
    "Restore the folder.")
  add_subdirectory(${folder})
endfunction()
