# Writes a C++ source that holds the bytes of one text file as the result of
# a function. Usage:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DHEADER=<include path>
#         -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_script.cmake

file(READ "${INPUT}" hex HEX)
file(SIZE "${INPUT}" size)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(input_name "${INPUT}" NAME)

set(content "// Generated from ${input_name} by embed_script.cmake; do not edit.
#include \"${HEADER}\"

namespace ${NAMESPACE} {
namespace {

// A trailing zero keeps the array non-empty; it is not part of the text.
constexpr unsigned char kText[] = {${bytes}0x00};

}  // namespace

std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kText), ${size}}; }

}  // namespace ${NAMESPACE}
")

# Rewrite only on change so that an unchanged script recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
