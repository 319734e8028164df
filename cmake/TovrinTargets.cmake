# Helpers that turn a folder of sources into targets, so that adding a test, benchmark or fuzz
# target needs no edit of a CMakeLists file.

# A static library of `sources` that links `below` (the library of the layer under it, none for the
# lowest) and then the remaining arguments, which start with PUBLIC or PRIVATE: the outside libraries
# of its own sources. The precompiled common headers are built once, by the first library, and shared.
function(tovrin_add_library target sources below)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${TOVRIN_WARNINGS})
  get_property(donor GLOBAL PROPERTY TOVRIN_PCH_DONOR)
  if(donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  else()
    target_precompile_headers(${target} PRIVATE ${TOVRIN_COMMON_HEADERS})
    set_property(GLOBAL PROPERTY TOVRIN_PCH_DONOR ${target})
  endif()
  if(below)
    target_link_libraries(${target} PUBLIC ${below})
  endif()
  if(ARGN)
    target_link_libraries(${target} ${ARGN})
  endif()
endfunction()

# A library <tree>_<folder> for each folder of `layers` below `tree` that has sources, lowest first:
# each links the one before it (the first links `below`, which may be empty) and TOVRIN_LIBS_<folder>.
# Sets `result` to the last library made, or to `below` when no folder has sources.
function(tovrin_add_layers tree layers below result)
  foreach(layer IN LISTS layers)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${tree}/${layer}/*.cpp)
    if(sources)
      tovrin_add_library(${tree}_${layer} "${sources}" "${below}" ${TOVRIN_LIBS_${layer}})
      set(below ${tree}_${layer})
    endif()
  endforeach()
  set(${result} "${below}" PARENT_SCOPE)
endfunction()

# Links a test, benchmark or fuzz target with the core and with whichever of the platform layer, its
# test doubles and the filter process exist.
function(tovrin_link_project target)
  target_link_libraries(${target} PRIVATE TovrinCore)
  foreach(library TovrinPlatform TovrinPlatformTesting TovrinFilter)
    if(TARGET ${library})
      target_link_libraries(${target} PRIVATE ${library})
    endif()
  endforeach()
endfunction()

# One GoogleTest executable per folder below tests/, named tests_<folder>.
function(tovrin_add_test_folder folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  get_filename_component(name ${folder} NAME)
  set(target tests_${name})
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${TOVRIN_TEST_WARNINGS})
  target_precompile_headers(${target} PRIVATE ${TOVRIN_COMMON_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  tovrin_link_project(${target})
  target_compile_definitions(${target} PRIVATE
    TOVRIN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
