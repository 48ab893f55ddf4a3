# Writes a C++ source that holds the bytes of every file listed in MANIFEST
# (one absolute path a line) as the brand bundle's asset table.
# Usage: cmake -DMANIFEST=<file> -DOUTPUT=<file.cc> -P embed_assets.cmake

file(STRINGS "${MANIFEST}" asset_files)

set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS asset_files)
  if(path STREQUAL "")
    continue()
  endif()
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  file(SIZE "${path}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPLACE "\\" "\\\\" c_name "${name}")
  string(REPLACE "\"" "\\\"" c_name "${c_name}")
  # A trailing zero keeps the array non-empty for empty files; it is not
  # part of the asset's size.
  string(APPEND body "// ${name}\nconstexpr unsigned char kData${index}[] = {${bytes}0x00};\n")
  string(APPEND table
    "    {\"${c_name}\", {reinterpret_cast<const char*>(kData${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()

if(index EQUAL 0)
  set(definition "std::span<const Asset> EmbeddedAssets() { return {}; }\n")
else()
  set(definition
"const Asset kAssets[] = {
${table}};

}  // namespace

std::span<const Asset> EmbeddedAssets() { return kAssets; }
")
  set(body "namespace {\n\n${body}\n")
endif()

set(content "// Generated from launcher/assets by embed_assets.cmake; do not edit.
#include \"launcher/brand/embedded_assets.h\"

namespace kestru::brand {
${body}
${definition}
}  // namespace kestru::brand
")

# Rewrite only on change so that an unchanged bundle recompiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
