# Chooses the RSA public key that encrypted log files are written for.
#
# The development key's private half is in this repository, so logs written
# for it can be read by anyone. Builds meant for users set
# KESTRU_REQUIRE_LOG_KEY, and then only a key of their own is accepted.
#
# kestru_log_key(KEY <file> BASE_DIR <dir> DEVELOPMENT_KEY <file> REQUIRE <bool>
#                OUT_FILE <var> OUT_XML <var> OUT_IS_DEVELOPMENT <var>)
# KEY is taken relative to BASE_DIR; a failure stops the configuration.
function(kestru_log_key)
  cmake_parse_arguments(K "" "KEY;BASE_DIR;DEVELOPMENT_KEY;REQUIRE;OUT_FILE;OUT_XML;OUT_IS_DEVELOPMENT"
    "" ${ARGN})
  set(how "set KESTRU_LOG_PUBLIC_KEY to the XML file of the public key whose private half support holds")
  if("${K_KEY}" STREQUAL "")
    if(K_REQUIRE)
      message(FATAL_ERROR "This build needs a log key of its own: ${how}.")
    endif()
    set(K_KEY "${K_DEVELOPMENT_KEY}")
  endif()
  get_filename_component(file "${K_KEY}" ABSOLUTE BASE_DIR "${K_BASE_DIR}")
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "KESTRU_LOG_PUBLIC_KEY: no such file: ${file}")
  endif()
  file(READ "${file}" xml)
  string(STRIP "${xml}" xml)
  file(READ "${K_DEVELOPMENT_KEY}" development)
  string(STRIP "${development}" development)
  # Compared by content: a copy of the development key is still that key.
  if(xml STREQUAL development)
    set(is_development ON)
    if(K_REQUIRE)
      message(FATAL_ERROR "This build needs a log key of its own, not the development key "
        "(${file}): ${how}.")
    endif()
    message(STATUS "Encrypted logs use the development key (set KESTRU_LOG_PUBLIC_KEY for releases)")
  else()
    set(is_development OFF)
  endif()
  set(${K_OUT_FILE} "${file}" PARENT_SCOPE)
  set(${K_OUT_XML} "${xml}" PARENT_SCOPE)
  set(${K_OUT_IS_DEVELOPMENT} "${is_development}" PARENT_SCOPE)
endfunction()
