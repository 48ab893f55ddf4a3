# Layering: a target may include the headers of its own folders, of the
# targets it links itself, and of the targets those expose through their
# PUBLIC/INTERFACE links (kestru_unit's PUBLIC_DEPS), and nothing else of ours.
# A unit's PRIVATE links (its DEPS) reach its consumers only as
# $<LINK_ONLY:...>, so they are linked in but their headers stay out of reach.
# Every unit and test gets a check step that runs before it compiles and
# re-runs whenever one of its sources changes, so an include of a unit that
# is not linked fails the build.
#
# Includes are spelled from the repository root ("launcher/internal/x/y.h");
# a header belongs to the folder it lives in, and a folder to the targets
# that compile sources there. Folders no target compiles in (the generated
# version header's) belong to no one and may be included by anyone.

set(KESTRU_LAYERING_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_includes.cmake)

# Called by kestru_unit and kestru_test.
function(kestru_layering_register target)
  set_property(GLOBAL APPEND PROPERTY KESTRU_LAYERED_TARGETS ${target})
endfunction()

# The absolute paths of the sources of `target` (generator expressions left
# out).
function(_kestru_source_files target out)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(files "")
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${source_dir}/${src}")
    endif()
    list(APPEND files "${src}")
  endforeach()
  set(${out} "${files}" PARENT_SCOPE)
endfunction()

# The folders, relative to the source or build root, that compile sources of
# `target`.
function(_kestru_owned_dirs target out)
  _kestru_source_files(${target} sources)
  set(dirs "")
  foreach(src IN LISTS sources)
    get_filename_component(dir "${src}" DIRECTORY)
    file(RELATIVE_PATH rel_source "${PROJECT_SOURCE_DIR}" "${dir}")
    file(RELATIVE_PATH rel_binary "${PROJECT_BINARY_DIR}" "${dir}")
    if(NOT rel_binary MATCHES "^\\.\\.")
      list(APPEND dirs "${rel_binary}")
    elseif(NOT rel_source MATCHES "^\\.\\.")
      list(APPEND dirs "${rel_source}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# Our targets named in a link list, without the link-only ones (a PRIVATE
# dependency of a static library shows up as $<LINK_ONLY:...> to consumers).
function(_kestru_linked_targets list out)
  set(targets "")
  foreach(item IN LISTS list)
    if(item MATCHES "^\\$<LINK_ONLY:")
      continue()
    endif()
    if(TARGET "${item}")
      get_target_property(aliased "${item}" ALIASED_TARGET)
      if(aliased)
        set(item "${aliased}")
      endif()
      get_target_property(imported "${item}" IMPORTED)
      if(NOT imported)
        list(APPEND targets "${item}")
      endif()
    endif()
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# `target` and every target its consumers see through INTERFACE links.
function(_kestru_interface_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    if(links)
      _kestru_linked_targets("${links}" next)
      list(APPEND queue ${next})
    endif()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# Adds the check steps; called once, after every folder is added.
function(kestru_check_layering)
  get_property(targets GLOBAL PROPERTY KESTRU_LAYERED_TARGETS)
  # Which folders belong to some target at all.
  set(owned_anywhere "")
  foreach(target IN LISTS targets)
    _kestru_owned_dirs(${target} dirs)
    set(_owned_${target} "${dirs}")
    list(APPEND owned_anywhere ${dirs})
  endforeach()
  list(REMOVE_DUPLICATES owned_anywhere)
  # The main library of a folder: the one that compiles most of its sources.
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(LENGTH sources count)
    foreach(dir IN LISTS _owned_${target})
      string(MAKE_C_IDENTIFIER "${dir}" key)
      if(NOT DEFINED _main_count_${key} OR count GREATER _main_count_${key})
        set(_main_count_${key} ${count})
        set(_main_${key} ${target})
      endif()
    endforeach()
  endforeach()

  foreach(target IN LISTS targets)
    set(visible ${_owned_${target}})
    get_target_property(links ${target} LINK_LIBRARIES)
    if(links)
      _kestru_linked_targets("${links}" direct)
      foreach(dep IN LISTS direct)
        _kestru_interface_closure(${dep} closure)
        foreach(seen IN LISTS closure)
          if(NOT DEFINED _owned_${seen})
            _kestru_owned_dirs(${seen} dirs)
            set(_owned_${seen} "${dirs}")
          endif()
          list(APPEND visible ${_owned_${seen}})
        endforeach()
      endforeach()
    endif()
    list(REMOVE_DUPLICATES visible)
    set(forbidden ${owned_anywhere})
    if(visible)
      list(REMOVE_ITEM forbidden ${visible})
    endif()

    # The sources to scan: the target's own files and the headers beside
    # them with the same stem.
    _kestru_source_files(${target} sources)
    set(scan "")
    foreach(src IN LISTS sources)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
      file(RELATIVE_PATH in_build "${CMAKE_BINARY_DIR}" "${src}")
      # A build folder inside the source tree holds generated sources that
      # exist after their first build; they are not scanned either.
      if(rel MATCHES "^\\.\\." OR NOT in_build MATCHES "^\\.\\." OR NOT EXISTS "${src}")
        continue()  # generated
      endif()
      list(APPEND scan "${src}")
      get_filename_component(dir "${src}" DIRECTORY)
      get_filename_component(stem "${src}" NAME_WE)
      if(EXISTS "${dir}/${stem}.h")
        list(APPEND scan "${dir}/${stem}.h")
      endif()
    endforeach()
    # Headers with no source of their own (interfaces, inline helpers)
    # belong to the main library of their folder.
    foreach(dir IN LISTS _owned_${target})
      string(MAKE_C_IDENTIFIER "${dir}" key)
      if(_main_${key} STREQUAL target AND IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${dir}")
        file(GLOB headers "${PROJECT_SOURCE_DIR}/${dir}/*.h")
        foreach(header IN LISTS headers)
          string(REGEX REPLACE "\\.h$" ".cc" source "${header}")
          get_filename_component(name "${header}" NAME)
          # Test helpers (testing.h, test_support.h) belong to the tests
          # that include them, not to the library.
          if(NOT EXISTS "${source}" AND NOT name MATCHES "test")
            list(APPEND scan "${header}")
          endif()
        endforeach()
      endif()
    endforeach()
    list(REMOVE_DUPLICATES scan)
    if(NOT scan)
      continue()
    endif()

    set(stamp ${CMAKE_BINARY_DIR}/layering/${target}.stamp)
    set(args ${CMAKE_BINARY_DIR}/layering/${target}.cmake)
    file(CONFIGURE OUTPUT ${args} CONTENT
      "set(TARGET [==[${target}]==])\nset(FORBIDDEN [==[${forbidden}]==])\nset(FILES [==[${scan}]==])\nset(ROOT [==[${PROJECT_SOURCE_DIR}]==])\n")
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -DARGS=${args} -DSTAMP=${stamp} -P ${KESTRU_LAYERING_SCRIPT}
      DEPENDS ${scan} ${args} ${KESTRU_LAYERING_SCRIPT}
      COMMENT "Checking the includes of ${target}"
      VERBATIM)
    add_custom_target(${target}_layering DEPENDS ${stamp})
    add_dependencies(${target} ${target}_layering)
  endforeach()
endfunction()
