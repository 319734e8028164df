# Helpers that turn a folder of sources into targets, so that adding a test, benchmark or fuzz
# target needs no edit of a CMakeLists file.

# One GoogleTest executable per folder below tests/, named tests_<folder>.
function(tovrin_add_test_folder folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  get_filename_component(name ${folder} NAME)
  set(target tests_${name})
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${TOVRIN_WARNINGS})
  target_precompile_headers(${target} PRIVATE ${TOVRIN_COMMON_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  target_link_libraries(${target} PRIVATE TovrinCore GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET TovrinPlatform)
    target_link_libraries(${target} PRIVATE TovrinPlatform)
  endif()
  if(TARGET TovrinFilter)
    target_link_libraries(${target} PRIVATE TovrinFilter)
  endif()
  target_compile_definitions(${target} PRIVATE
    TOVRIN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()
