# Shared build rules: compiler flags, ccache, and helpers for our libraries and tests.

# The code returns failures as std::expected. libstdc++ 12 offers it only to a compiler whose
# concepts it trusts (__cpp_concepts 202002), which clang is from version 19 on; with an older one
# every unit would fail on it, so configuring stops here and says so.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++23")
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> value = 1; return value.value() - 1; }" PAVIX_HAVE_STD_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT PAVIX_HAVE_STD_EXPECTED)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}) does not offer "
                      "std::expected with this standard library: pavix needs g++ 12 or later, or clang 19 or later")
endif()

# libstdc++ before 13 has std::stable_sort call its own deprecated get_temporary_buffer, and clang
# reports that against the code that sorts; cmake/libstdcxx_tempbuf.h reads the library's header
# with that one warning silenced inside it, so deprecated calls of our own still fail the build.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(CMAKE_REQUIRED_FLAGS "-std=c++23 -Werror -Wdeprecated-declarations")
  check_cxx_source_compiles("#include <algorithm>
#include <vector>
int main() { std::vector<int> v{2, 1}; std::stable_sort(v.begin(), v.end()); return v[0] - 1; }"
                            PAVIX_STABLE_SORT_QUIET)
  unset(CMAKE_REQUIRED_FLAGS)
  if(NOT PAVIX_STABLE_SORT_QUIET)
    add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-include>"
                        "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/libstdcxx_tempbuf.h>")
  endif()
endif()

# Tuning. The plain build (the "default" preset) compiles every source on its own, so each has its
# own entry in compile_commands.json (clangd, clang-tidy) and an edit recompiles one file; its flags
# suit g++ and clang, and it runs under any compiler launcher. PAVIX_TUNED (the "tuned" preset, which
# scripts/test and CI use) adds what makes a clean build cheaper with g++ on Linux: huge-page
# compiler heaps, precompiled headers and batches of sources (below). The first two turn themselves
# off where they cannot pay and say so at configure time; batches pay with any compiler. An option
# given on the command line wins. That preset also compiles without debug information (-O2 alone):
# -g1 cost a library unit about a tenth more CPU, made its objects eight times the size for the
# archiver, linker and cache, and served nobody there (a crash's backtrace names functions from the
# symbol table); the default build keeps -O2 -g1 for the debugger.
option(PAVIX_TUNED "Huge-page compiler heaps, precompiled headers and unity batches where they pay" OFF)

# Page faults. g++ faults in every 4 KB page of its heap (a few hundred thousand in a large unit),
# and on a virtual machine each fault and TLB miss is dear. A small library loaded into the
# compiler and linker (cmake/compiler_huge_pages.c) asks the kernel for huge pages for their large
# mappings (and has g++ read a precompiled header into one rather than map it from its file), and
# glibc's tunable does so for malloc's: a large unit then faults a tenth as often
# and takes a fifth to a third less CPU here, and its output is the same byte for byte. Made at
# configure time, with the C compiler. It is measured for g++ only, it would be left out of a
# launcher of the user's own (sccache, distcc: the compiler runs where that launcher puts it), and
# without transparent huge pages the advice does nothing; then the build runs without it.
option(PAVIX_COMPILER_HUGE_PAGES "Back the compiler's and linker's heaps with huge pages (Linux)" ${PAVIX_TUNED})
set(_pavix_huge_pages_env)
set(_pavix_huge_pages_off)
if(NOT PAVIX_COMPILER_HUGE_PAGES)
elseif(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(_pavix_huge_pages_off "not Linux")
elseif(NOT CMAKE_C_COMPILER_ID STREQUAL "GNU" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_pavix_huge_pages_off "the compilers are ${CMAKE_C_COMPILER_ID} and ${CMAKE_CXX_COMPILER_ID}, not GNU")
elseif(CMAKE_CXX_COMPILER_LAUNCHER OR CMAKE_C_COMPILER_LAUNCHER)
  set(_pavix_huge_pages_off "a compiler launcher of your own is set (CMAKE_CXX_COMPILER_LAUNCHER or CMAKE_C_COMPILER_LAUNCHER)")
else()
  set(_pavix_thp /sys/kernel/mm/transparent_hugepage/enabled)
  set(_pavix_thp_mode "")
  if(EXISTS ${_pavix_thp})
    file(READ ${_pavix_thp} _pavix_thp_mode)
  endif()
  if(NOT _pavix_thp_mode MATCHES "\\[(always|madvise)\\]")
    set(_pavix_huge_pages_off "transparent huge pages are off (${_pavix_thp})")
  else()
    set(_pavix_huge_pages ${CMAKE_BINARY_DIR}/compiler_huge_pages.so)
    list(TRANSFORM CMAKE_DL_LIBS PREPEND -l OUTPUT_VARIABLE _pavix_dl)
    execute_process(COMMAND ${CMAKE_C_COMPILER} -O2 -shared -fPIC -o ${_pavix_huge_pages}
                            ${CMAKE_SOURCE_DIR}/cmake/compiler_huge_pages.c ${_pavix_dl}
                    RESULT_VARIABLE _pavix_huge_pages_status OUTPUT_QUIET ERROR_QUIET)
    find_program(PAVIX_ENV env)
    if(NOT _pavix_huge_pages_status EQUAL 0)
      set(_pavix_huge_pages_off "cmake/compiler_huge_pages.c did not build")
    elseif(NOT PAVIX_ENV)
      set(_pavix_huge_pages_off "no env program to preload it with")
    else()
      set(_pavix_huge_pages_env ${PAVIX_ENV} LD_PRELOAD=${_pavix_huge_pages} GLIBC_TUNABLES=glibc.malloc.hugetlb=1)
    endif()
  endif()
endif()
if(_pavix_huge_pages_off)
  message(STATUS "pavix: huge-page compiler heaps off: ${_pavix_huge_pages_off}")
endif()
set(_pavix_launcher ${_pavix_huge_pages_env})
find_program(PAVIX_CCACHE ccache)
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  if(PAVIX_CCACHE)
    # The launcher sets base_dir to the source root so that a clone in another folder hits the cache.
    list(APPEND _pavix_launcher "${CMAKE_SOURCE_DIR}/scripts/ccache-launcher")
  endif()
  if(_pavix_launcher)
    set(CMAKE_C_COMPILER_LAUNCHER ${_pavix_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_pavix_launcher})
  endif()
endif()
if(_pavix_huge_pages_env AND NOT CMAKE_CXX_LINKER_LAUNCHER)
  set(CMAKE_C_LINKER_LAUNCHER ${_pavix_huge_pages_env})
  set(CMAKE_CXX_LINKER_LAUNCHER ${_pavix_huge_pages_env})
endif()

set(PAVIX_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(PAVIX_WERROR)
  list(APPEND PAVIX_WARNINGS -Werror)
endif()
# Keep build folders out of debug info and __FILE__, so objects are the same in every clone.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=" "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=")

# Compiler memory. g++ collects its garbage whenever its heap has grown past a threshold it sets
# from the machine's memory (128 MB at most). A higher first threshold (512 MB) once saved large
# units most of their collections, but with the heap on huge pages the collections are cheap and
# the larger heap is not: in paired runs it took as much CPU or more, at 100-200 MB more per
# compile, and a whole build at full parallelism took a little more. So g++ keeps its own unless
# this is set.
set(PAVIX_GCC_HEAP_KB 0 CACHE STRING "g++'s first garbage collection threshold in KB (0: its own)")
if(PAVIX_GCC_HEAP_KB)
  add_compile_options("$<$<COMPILE_LANG_AND_ID:CXX,GNU>:--param=ggc-min-heapsize=${PAVIX_GCC_HEAP_KB}>")
endif()

# Precompiled headers. With PAVIX_PCH the standard and third-party headers below are compiled once
# per group of targets (one precompiled header for the libraries, one for the tests) and every
# library and test made with the functions below reuses it. A precompiled header is 120-140 MB;
# mapped from its file, as g++ does, it is faulted in 4 KB at a time, which cost a unit more than
# the parsing it saves (about 8% more CPU). The huge-page library above has g++ read it onto huge
# pages instead, and then it saves: in paired clean builds, 6% less CPU with it than without. So it
# is on where that library is, and off without it. A precompiled header is only used with the
# macros, optimisation and debug level it was made with (-Winvalid-pch turns a mismatch into an
# error), so every target shares fmt's macros.
# g++ 12 does not keep in a precompiled header the diagnostic pragmas of the headers it holds, and
# libstdc++'s char_traits.h silences with them three warnings that the optimiser raises in
# std::string's inlined code, in operator+ and the like (-Warray-bounds, -Wstringop-overflow,
# -Wstringop-overread). Through a precompiled header those false alarms come out as ours, and our
# code keeps -Werror. Where a small probe shows the compiler does so (cmake/pch_probe.cc, through a
# precompiled <string>), every unit that reads a precompiled header runs through
# cmake/pch_retry.sh: a unit that meets one of the three is compiled once more without the
# precompiled header and with every warning an error, and that result stands. In a clean build of
# the tuned preset no unit meets one, so the precompiled headers cost nothing more for it.
set(_pavix_pch_default OFF)
if(_pavix_huge_pages_env)
  set(_pavix_pch_default ON)
elseif(PAVIX_TUNED)
  message(STATUS "pavix: precompiled headers off unless PAVIX_PCH asks: they pay only with the huge-page compiler heaps")
endif()
option(PAVIX_PCH "Precompile the widely used standard and third-party headers" ${_pavix_pch_default})
set(_pavix_pch_retry OFF)
if(PAVIX_PCH)
  set(_pavix_probe_key "${CMAKE_CXX_COMPILER_ID}-${CMAKE_CXX_COMPILER_VERSION}-${CMAKE_CXX_COMPILER}")
  if(NOT PAVIX_PCH_PROBE_KEY STREQUAL _pavix_probe_key)
    set(_pavix_probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/pavix_pch_probe)
    file(MAKE_DIRECTORY ${_pavix_probe_dir})
    file(WRITE ${_pavix_probe_dir}/probe.h "#include <string>\n#include <string_view>\n")
    set(_pavix_probe_flags -std=c++23 -O2 -Wall -Wextra -Werror)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_pavix_probe_flags} -x c++-header
                            -o ${_pavix_probe_dir}/probe.h.gch ${_pavix_probe_dir}/probe.h
                    RESULT_VARIABLE _pavix_probe_made OUTPUT_QUIET ERROR_QUIET)
    set(_pavix_probe_quiet 1)
    if(_pavix_probe_made EQUAL 0)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${_pavix_probe_flags} -Winvalid-pch
                              -include ${_pavix_probe_dir}/probe.h -c ${CMAKE_SOURCE_DIR}/cmake/pch_probe.cc
                              -o ${_pavix_probe_dir}/probe.o
                      RESULT_VARIABLE _pavix_probe_quiet OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(_pavix_probe_quiet EQUAL 0)
      set(PAVIX_PCH_PROBE_PASSED ON CACHE INTERNAL "")
    else()
      set(PAVIX_PCH_PROBE_PASSED OFF CACHE INTERNAL "")
    endif()
    set(PAVIX_PCH_PROBE_KEY "${_pavix_probe_key}" CACHE INTERNAL "")
  endif()
  if(NOT PAVIX_PCH_PROBE_PASSED)
    set(_pavix_pch_retry ON)
    message(STATUS "pavix: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} drops libstdc++'s warning pragmas in a "
                   "precompiled header (cmake/pch_probe.cc): a unit that meets a warning they silence is compiled "
                   "again without it (cmake/pch_retry.sh)")
  endif()
endif()
# The last header holds no code: it tells every unit that reads it that nlohmann/json's parser,
# serializer and document types are compiled once, in the library pavix_json_instances (made and
# linked below, cmake/json_instances.h). About half of all units parse or print documents, and each
# compiled its own copy of that code (1-2 s a unit, a seventh of the objects' code).
set(PAVIX_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
    <cstdlib> <cstring> <deque> <expected> <filesystem> <fstream> <functional> <limits> <map>
    <memory> <mutex> <optional> <set> <span> <sstream> <string> <string_view> <system_error>
    <thread> <tuple> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <cmake/json_instances.h>)
set(PAVIX_TEST_PCH_HEADERS ${PAVIX_PCH_HEADERS} <gtest/gtest.h>)
# Test sources do little work of their own, and -O2 made up much of their compile time; the debug
# information of -g1 took about another fifth of a test unit's time and served nobody (a failing
# test reports through its own messages). -Og compiles them faster still than -O0 (it drops the
# unused inline code of the headers early instead of generating it: about 6% less CPU a unit).
# The libraries they test, and the shipped program, keep the build type's level and debug
# information (none in the tuned preset).
set(PAVIX_TEST_OPTIMIZATION "-Og;-g0" CACHE STRING
    "Optimisation and debug flags for test sources in optimised builds (empty: the build type's own)")
# Linking the test binaries is a good part of a clean build with the default linker; lld (or gold)
# links the same objects for a fraction of its CPU time. The shipped program is linked with lld
# when it lays out its code by use (PAVIX_FUNCTION_ORDER, cli/CMakeLists.txt), else with the
# default linker.
set(PAVIX_TEST_LINKER "" CACHE STRING "Linker for test binaries (for -fuse-ld=; empty: lld or gold if found)")
set(_pavix_test_linker "${PAVIX_TEST_LINKER}")
if(_pavix_test_linker STREQUAL "")
  include(CheckLinkerFlag)
  foreach(linker lld gold)
    check_linker_flag(CXX "-fuse-ld=${linker}" PAVIX_HAVE_LD_${linker})
    if(PAVIX_HAVE_LD_${linker})
      set(_pavix_test_linker "${linker}")
      break()
    endif()
  endforeach()
endif()

# Most of a test source's compile time goes into the project headers it shares with the other
# sources of its binary (the event and record types above all). Compiled a few at a time in one
# unit, they pay for those once per batch: about a third of the time for the same tests.
option(PAVIX_TEST_UNITY "Compile the sources of each test binary in batches" ${PAVIX_TUNED})
# The sanitizer presets raise it: their builds run a test several times slower.
set(PAVIX_TEST_TIMEOUT 120 CACHE STRING "Seconds ctest gives one test case before it stops it")
set(PAVIX_TEST_UNITY_BATCH 16 CACHE STRING "Test sources per batch (memory grows with it)")
# The same holds for the libraries, and more so: at -O2 each source also compiled its own copy of
# every inline function it used from those headers. Batches of eight halved their compile time,
# and one batch per library takes about a fifth off that again: every unit also pays a fixed
# price for the shared headers, because g++ redoes the template instantiations they leave pending
# in every unit, even from a precompiled header (about 3 s a unit; nlohmann/json's `_json` literal,
# which instantiates the whole parser, is a third of it). The largest library (ui/tui/app) has 20
# sources, and the largest library unit (core/mcp, 15 sources) peaks at about 1.4 GB.
# A library's sources must therefore keep their file-level names apart (no two files of one
# library may define the same name in an unnamed namespace).
option(PAVIX_LIBRARY_UNITY "Compile the sources of each library in batches" ${PAVIX_TUNED})
set(PAVIX_LIBRARY_UNITY_BATCH 24 CACHE STRING "Library sources per batch (memory grows with it)")

# Start-up memory. A run touches about 2 MB of the program's 14 MB of code, scattered over all of
# it, and the kernel maps code in blocks around each page touched, so a short run held most of the
# program. With each function in a section of its own, the program's link lays the functions a
# run uses side by side (cli/startup_order.txt), which halves the code a run keeps mapped.
option(PAVIX_FUNCTION_ORDER "Lay out the pavix program's code in the order its runs use it" ON)
set(PAVIX_LIBRARY_OPTIONS)
if(PAVIX_FUNCTION_ORDER)
  set(PAVIX_LIBRARY_OPTIONS -ffunction-sections)
endif()

# The macros every one of our targets is compiled with, whether or not it links fmt or a library
# whose flags bring -pthread (it defines _REENTRANT).
function(_pavix_common_definitions target)
  target_compile_definitions(${target} PRIVATE
                             $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  target_compile_options(${target} PRIVATE -pthread)
endfunction()

# The optimisation and debug flags of test sources (after the build type's, so they win).
function(_pavix_test_optimization target)
  if(PAVIX_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE
                           "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${PAVIX_TEST_OPTIMIZATION}>")
  endif()
endfunction()

# pavix_test_support(TARGET ...): programs and libraries that only the tests run or link (the
# terminal driver, fixtures) are compiled like the tests when the tests are built; without them
# (the benchmark preset) they keep the build type's flags. The scripted model server is not one of
# them: the benchmark scripts run it from the default build, and must not measure a slower one.
function(pavix_test_support)
  if(PAVIX_BUILD_TESTS)
    foreach(target IN LISTS ARGN)
      _pavix_test_optimization(${target})
    endforeach()
  endif()
endfunction()

# pavix_pch_targets(): the targets that hold each group's precompiled header. Called once from
# the top-level CMakeLists.txt, after the packages are found, so that they always sit in one place
# (their path is part of every command line, and so of every ccache key).
function(pavix_pch_targets)
  if(NOT PAVIX_PCH)
    return()
  endif()
  # What cmake/json_instances.h declares, compiled once for every target that reads it.
  add_library(pavix_json_instances STATIC ${CMAKE_SOURCE_DIR}/cmake/json_instances.cc)
  target_include_directories(pavix_json_instances PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(pavix_json_instances PRIVATE ${PAVIX_WARNINGS} ${PAVIX_LIBRARY_OPTIONS})
  target_link_libraries(pavix_json_instances PRIVATE nlohmann_json::nlohmann_json)
  _pavix_common_definitions(pavix_json_instances)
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
      target_compile_options(${holder} PRIVATE ${PAVIX_LIBRARY_OPTIONS})
      target_precompile_headers(${holder} PRIVATE ${PAVIX_PCH_HEADERS})
    endif()
  endforeach()
endfunction()

# Makes `target` reuse the precompiled header of its group ("library" or "test"), through
# cmake/pch_retry.sh where the compiler drops the header's warning pragmas.
function(_pavix_use_pch target group)
  if(NOT TARGET pavix_pch_${group})
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM pavix_pch_${group})
  target_link_libraries(${target} PRIVATE pavix_json_instances)
  if(_pavix_pch_retry)
    get_target_property(launcher ${target} CXX_COMPILER_LAUNCHER)
    if(NOT launcher)
      set(launcher)
    endif()
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/pch_retry.sh ${launcher})
  endif()
endfunction()

# pavix_library(NAME SOURCES ... DEPS ...): the static library pavix_NAME with our warnings.
function(pavix_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(PAVIX_LIBRARY_UNITY)
    _pavix_batches(pavix_${name} ${PAVIX_LIBRARY_UNITY_BATCH} sources ${ARG_SOURCES})
  endif()
  add_library(pavix_${name} STATIC ${sources})
  target_include_directories(pavix_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(pavix_${name} PRIVATE ${PAVIX_WARNINGS} ${PAVIX_LIBRARY_OPTIONS})
  target_link_libraries(pavix_${name} PUBLIC ${ARG_DEPS})
  _pavix_common_definitions(pavix_${name})
  _pavix_use_pch(pavix_${name} library)
endfunction()

# The batches of a target's C++ sources, `size` to a batch: files in the build folder that
# include the sources by their path from the source root (found through the include path), so
# that a batch reads the same in every clone and the compiler cache serves it there too. The
# sources stay in the target (not compiled on their own) for tools that list them; C sources and
# headers are left as they are.
function(_pavix_batches name size out)
  set(sources)
  set(others)
  foreach(source IN LISTS ARGN)
    if(source MATCHES "\\.cc$")
      list(APPEND sources ${source})
    else()
      list(APPEND others ${source})
    endif()
  endforeach()
  list(LENGTH sources count)
  if(count LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(batches)
  set(content "")
  set(in_batch 0)
  set(index 0)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE full)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${full})
    string(APPEND content "#include \"${relative}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL size)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cc)
      file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
      list(APPEND batches ${batch})
      set(content "")
      set(in_batch 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(in_batch GREATER 0)
    set(batch ${CMAKE_CURRENT_BINARY_DIR}/${name}_batch_${index}.cc)
    file(CONFIGURE OUTPUT ${batch} CONTENT "${content}" @ONLY)
    list(APPEND batches ${batch})
  endif()
  set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  set(${out} ${batches} ${sources} ${others} PARENT_SCOPE)
endfunction()

# pavix_test(NAME SOURCES ... [SEPARATE ...] DEPS ...): a GoogleTest binary whose cases ctest
# discovers. SEPARATE sources (listed there alone or in SOURCES too) are compiled on their own,
# outside the batches: those whose file-level names (helpers in an unnamed namespace,
# using-declarations) clash with another source's. Each case is labelled with its binary's name
# (`ctest -L <binary>`).
function(pavix_test name)
  if(NOT PAVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;SEPARATE;DEPS" ${ARGN})
  set(batched ${ARG_SOURCES})
  if(ARG_SEPARATE)
    list(REMOVE_ITEM batched ${ARG_SEPARATE})
  endif()
  set(sources ${batched})
  if(PAVIX_TEST_UNITY)
    _pavix_batches(${name} ${PAVIX_TEST_UNITY_BATCH} sources ${batched})
  endif()
  add_executable(${name} ${sources} ${ARG_SEPARATE})
  target_compile_options(${name} PRIVATE ${PAVIX_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pavix_testing GTest::gtest GTest::gmock GTest::gtest_main)
  _pavix_common_definitions(${name})
  _pavix_test_optimization(${name})
  _pavix_use_pch(${name} test)
  if(_pavix_test_linker)
    target_link_options(${name} PRIVATE "-fuse-ld=${_pavix_test_linker}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT ${PAVIX_TEST_TIMEOUT} ENVIRONMENT "PAVIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}" LABELS ${name})
endfunction()
