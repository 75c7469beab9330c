# Shared build helpers.

# GoogleTest, cross-built from Debian's sources.
set(VORN_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree")
if(EXISTS ${VORN_GTEST_SOURCE}/CMakeLists.txt AND NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(${VORN_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# vorn_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENVIRONMENT ...] [TIMEOUT s])
# Builds a GoogleTest program and registers it with CTest; CTest runs it under Wine.
function(vorn_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gmock gtest_main)
  # Indexing past a container of a test's own is a failure, not a heap write.
  target_compile_definitions(${name} PRIVATE _GLIBCXX_ASSERTIONS)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# vorn_add_sweeps(<name>): the program's allocation-failure sweeps
# (AllocationSweep.*, tests/support/alloc_sweep.h) run as CTest tests of their
# own, one per group of storage kinds, beside the rest of the program, which
# leaves them out.
function(vorn_add_sweeps name)
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-AllocationSweep.*")
  get_test_property(${name} LABELS labels)
  foreach(group PlainMemory Disk MemoryTilesAndCompressedKinds)
    string(TOLOWER ${group} lower)
    add_test(NAME ${name}_sweep_${lower} COMMAND ${name} --gtest_color=no --gtest_filter=AllocationSweep.*On${group})
    set_tests_properties(${name}_sweep_${lower} PROPERTIES TIMEOUT 600)
    if(labels)
      set_tests_properties(${name}_sweep_${lower} PROPERTIES LABELS "${labels}")
    endif()
  endforeach()
endfunction()

# vorn_public_headers(<target> [<header>...] [FOR_TESTS <header>...])
# The one place that says which headers of a folder other folders may include.
# The folder of the calling CMakeLists.txt becomes a PRIVATE include directory
# of <target> (its own sources include their headers by bare name); each named
# header is reachable from other folders as "<folder>/<header>" through a
# forwarding header in ${CMAKE_BINARY_DIR}/include/<target>, and nothing else
# of the folder is. FOR_TESTS headers are reachable only by programs that link
# <target>_internals (white-box tests and benchmarks). Every rule is also
# written to include-rules.txt for the include check (tools/check_layers.py).
function(vorn_public_headers target)
  cmake_parse_arguments(H "" "" "FOR_TESTS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_target_property(type ${target} TYPE)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  foreach(h ${H_UNPARSED_ARGUMENTS})
    _vorn_forward_header(${root}/${folder}/${h} ${CMAKE_CURRENT_SOURCE_DIR}/${h})
    set_property(GLOBAL APPEND PROPERTY VORN_INCLUDE_RULES "public ${folder}/${h}")
  endforeach()
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} PUBLIC ${root})
  endif()
  if(H_FOR_TESTS)
    set(troot ${CMAKE_BINARY_DIR}/include/${target}_internals)
    foreach(h ${H_FOR_TESTS})
      _vorn_forward_header(${troot}/${folder}/${h} ${CMAKE_CURRENT_SOURCE_DIR}/${h})
      set_property(GLOBAL APPEND PROPERTY VORN_INCLUDE_RULES "tests ${folder}/${h}")
    endforeach()
    add_library(${target}_internals INTERFACE)
    target_include_directories(${target}_internals INTERFACE ${troot})
    target_link_libraries(${target}_internals INTERFACE ${target})
  endif()
endfunction()

function(_vorn_forward_header out real)
  if(NOT EXISTS ${real})
    message(FATAL_ERROR "vorn_public_headers: ${real} does not exist")
  endif()
  file(CONFIGURE OUTPUT ${out} CONTENT "// Generated: the door to ${real}\n#pragma once\n#include \"${real}\"\n")
endfunction()

# vorn_layer_library(<target> [UNIT <folder>]): a product library whose undefined
# symbols the link check reads (tools/check_layers.py); its layer is that of
# its folder, or of UNIT.
function(vorn_layer_library target)
  cmake_parse_arguments(L "" "UNIT" "" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(L_UNIT)
    set(folder ${L_UNIT})
  endif()
  set_property(GLOBAL APPEND PROPERTY VORN_INCLUDE_RULES "library ${folder} $<TARGET_FILE:${target}>")
endfunction()

# Writes the rules gathered above; called once at the end of the root CMakeLists.txt.
function(vorn_write_include_rules)
  get_property(rules GLOBAL PROPERTY VORN_INCLUDE_RULES)
  list(JOIN rules "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/include-rules.txt CONTENT "${text}\n")
endfunction()
