# Shared build settings and the helpers every unit uses to declare itself.

include(${CMAKE_CURRENT_LIST_DIR}/Layering.cmake)

add_library(kestru_options INTERFACE)
target_compile_options(kestru_options INTERFACE -Wall -Wextra
  # Line tables are all a sanitizer report or a debugger's backtrace needs;
  # full debug information doubles the build time of the generated code.
  $<$<CONFIG:Debug>:-g1>)
target_include_directories(kestru_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
  ${PROJECT_BINARY_DIR}/generated)

# The version is the project's VERSION; code reads it from this header.
configure_file(${PROJECT_SOURCE_DIR}/launcher/version.h.in
  ${PROJECT_BINARY_DIR}/generated/launcher/version.h @ONLY)
if(KESTRU_SANITIZE)
  target_compile_options(kestru_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(kestru_options INTERFACE -fsanitize=address,undefined)
endif()

# kestru_unit(<name> SOURCES ... [PUBLIC_DEPS ...] [DEPS ...])
# One unit = one static library kestru_<name>. PUBLIC_DEPS are the units and
# libraries that the unit's own headers include, so its consumers see them
# too; DEPS are what only its sources use, linked privately so that a
# consumer which includes them has to link them itself.
function(kestru_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;PUBLIC_DEPS;DEPS" ${ARGN})
  add_library(kestru_${name} STATIC ${U_SOURCES})
  target_link_libraries(kestru_${name} PUBLIC kestru_options ${U_PUBLIC_DEPS} PRIVATE ${U_DEPS})
  kestru_layering_register(kestru_${name})
endfunction()

# kestru_test(<name> SOURCES ... [DEPS ...] [LABEL unit|integration|browser])
# A GoogleTest executable whose cases are registered with CTest one by one.
function(kestru_test name)
  if(NOT KESTRU_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE kestru_options ${T_DEPS} GTest::gmock GTest::gtest_main)
  kestru_layering_register(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
