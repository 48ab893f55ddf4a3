cmake_minimum_required(VERSION 3.25)

# Fails when one of FILES includes a header from a folder in FORBIDDEN (the
# folders of units the target does not link); touches STAMP otherwise.
# Usage: cmake -DARGS=<target>.cmake -DSTAMP=<file> -P check_includes.cmake

include(${ARGS})
set(errors "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    get_filename_component(dir "${header}" DIRECTORY)
    if(dir AND dir IN_LIST FORBIDDEN)
      file(RELATIVE_PATH rel "${ROOT}" "${file}")
      string(APPEND errors "  ${rel}: \"${header}\"\n")
    endif()
  endforeach()
endforeach()
if(errors)
  message(FATAL_ERROR
    "${TARGET} includes headers of units it does not link; link them (DEPS) or drop the include:\n${errors}")
endif()
file(TOUCH "${STAMP}")
