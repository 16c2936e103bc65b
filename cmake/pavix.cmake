# Shared build rules: compiler flags, ccache, and helpers for our libraries and tests.

find_program(PAVIX_CCACHE ccache)
if(PAVIX_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The launcher sets base_dir to the source root so that a clone in another folder hits the cache.
  set(CMAKE_C_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/scripts/ccache-launcher")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_SOURCE_DIR}/scripts/ccache-launcher")
endif()

set(PAVIX_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(PAVIX_WERROR)
  list(APPEND PAVIX_WARNINGS -Werror)
endif()
# Keep build folders out of debug info and __FILE__, so objects are the same in every clone.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")

# pavix_library(NAME SOURCES ... DEPS ...): the static library pavix_NAME with our warnings.
function(pavix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pavix_${name} STATIC ${ARG_SOURCES})
  target_include_directories(pavix_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(pavix_${name} PRIVATE ${PAVIX_WARNINGS})
  target_link_libraries(pavix_${name} PUBLIC ${ARG_DEPS})
endfunction()

# pavix_test(NAME SOURCES ... DEPS ...): a GoogleTest binary whose cases ctest discovers.
function(pavix_test name)
  if(NOT PAVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${PAVIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pavix_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120 ENVIRONMENT "PAVIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
