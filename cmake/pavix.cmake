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

# Build speed. Most of a source file's front end went into the same standard and third-party
# headers, so they are compiled once per group of targets (one precompiled header for the
# libraries, one for the tests) and every library and test made with the functions below reuses
# it. A precompiled header is only used with the macros, optimisation and debug level it was made
# with (-Winvalid-pch turns a mismatch into an error), so every target shares fmt's macros.
option(PAVIX_PCH "Precompile the widely used standard and third-party headers" ON)
set(PAVIX_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <limits> <map>
    <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <system_error>
    <thread> <tuple> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
set(PAVIX_TEST_PCH_HEADERS ${PAVIX_PCH_HEADERS} <gtest/gtest.h>)
# Test sources do little work of their own, and -O2 made up much of their compile time. The
# libraries they test, and the shipped program, keep the build type's level.
set(PAVIX_TEST_OPTIMIZATION "-O0" CACHE STRING
    "Optimisation flag for test sources in optimised builds (empty: the build type's own)")

# The macros every one of our targets is compiled with, whether or not it links fmt or a library
# whose flags bring -pthread (it defines _REENTRANT).
function(_pavix_common_definitions target)
  target_compile_definitions(${target} PRIVATE
                             $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# The optimisation flag of test sources (after the build type's, so it wins).
function(_pavix_test_optimization target)
  if(PAVIX_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE
                           $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${PAVIX_TEST_OPTIMIZATION}>)
  endif()
endfunction()

# pavix_pch_targets(): the targets that hold each group's precompiled header. Called once from
# the top-level CMakeLists.txt, after the packages are found, so that they always sit in one place
# (their path is part of every command line, and so of every ccache key).
function(pavix_pch_targets)
  if(NOT PAVIX_PCH)
    return()
  endif()
  foreach(group library test)
    if(group STREQUAL "test" AND NOT PAVIX_BUILD_TESTS)
      continue()
    endif()
    set(holder pavix_pch_${group})
    add_library(${holder} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cc)
    target_include_directories(${holder} PRIVATE ${CMAKE_SOURCE_DIR})
    target_compile_options(${holder} PRIVATE ${PAVIX_WARNINGS})
    target_link_libraries(${holder} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
    _pavix_common_definitions(${holder})
    if(group STREQUAL "test")
      target_link_libraries(${holder} PRIVATE GTest::gtest)
      _pavix_test_optimization(${holder})
      target_precompile_headers(${holder} PRIVATE ${PAVIX_TEST_PCH_HEADERS})
    else()
      target_precompile_headers(${holder} PRIVATE ${PAVIX_PCH_HEADERS})
    endif()
  endforeach()
endfunction()

# g++ 12 forgets, for code it reads from a precompiled header, that the code came from a system
# header, and so reports the flow-sensitive warnings it keeps quiet about in inlined library code
# (the known false alarms of std::string's operator+ and the like). Through a precompiled header
# these stay warnings rather than errors; they are still shown.
set(PAVIX_PCH_WARNINGS
    -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread
    -Wno-error=restrict -Wno-error=maybe-uninitialized -Wno-error=free-nonheap-object
    -Wno-error=dangling-pointer -Wno-error=use-after-free)

# Makes `target` reuse the precompiled header of its group ("library" or "test").
function(_pavix_use_pch target group)
  if(TARGET pavix_pch_${group})
    target_precompile_headers(${target} REUSE_FROM pavix_pch_${group})
    if(PAVIX_WERROR)
      target_compile_options(${target} PRIVATE ${PAVIX_PCH_WARNINGS})
    endif()
  endif()
endfunction()

# pavix_library(NAME SOURCES ... DEPS ...): the static library pavix_NAME with our warnings.
function(pavix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pavix_${name} STATIC ${ARG_SOURCES})
  target_include_directories(pavix_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(pavix_${name} PRIVATE ${PAVIX_WARNINGS})
  target_link_libraries(pavix_${name} PUBLIC ${ARG_DEPS})
  _pavix_common_definitions(pavix_${name})
  _pavix_use_pch(pavix_${name} library)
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
  _pavix_common_definitions(${name})
  _pavix_test_optimization(${name})
  _pavix_use_pch(${name} test)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120 ENVIRONMENT "PAVIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
