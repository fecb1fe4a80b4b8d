# Helpers that give every directory one library and its tests.
#
#   ozv_library(SOURCES a.cpp b.cpp DEPS other_lib ...)
#     One static library per directory, named after the directory path with '/' -> '_'
#     (platform/errors -> platform_errors). Headers are included from the repository root.
#     With no .cpp sources the library is an INTERFACE library.
#
#   ozv_test(SOURCES a_test.cpp ... DEPS ... [LABELS ...])
#     One GoogleTest executable per directory (<library>_test), registered with CTest.
#
#   ozv_benchmark(<name> SOURCES a.cpp ... DEPS ... [OPTIONS ...] [QUICK <argument> ... | NO_QUICK])
#     A benchmark executable (bench/): built only with OZV_BENCHMARKS on. One on Google Benchmark
#     (benchmark::benchmark among DEPS) gets the tree's main (bench/support/main.cpp), which ends
#     with status 1 when a benchmark reported an error, and its quick form is a test,
#     <name>_quick: the executable with the QUICK arguments (by default each benchmark for about
#     10 ms, at least once), so that a benchmark that no longer measures what it says fails the
#     suite. NO_QUICK, for one whose every run takes seconds, registers none. Sanitized builds
#     register none: the figures are the normal build's.
#
#   ozv_dynlib_functions(OUT <file>.cpp ARGS --lib ... --symbols ... DEPENDS ...)
#     Writes <file>.cpp with platform/dynlib/trampolines.py: functions of shared libraries that
#     open their library on the first call (link platform_dynlib with it). ARGS are the
#     script's options after --out, --nm and --objdump; DEPENDS what it reads besides itself.

function(ozv_dir_target out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# The benchmarks under bench/, which the suite runs only in their quick forms; CI, which runs the
# tests only, leaves them out (OZV_BENCHMARKS=OFF scripts/build). Their run.sh scripts name the
# target they need built.
option(OZV_BENCHMARKS "Build the benchmarks that no test runs but in their quick forms" ON)
function(ozv_benchmark name)
  cmake_parse_arguments(ARG "NO_QUICK" "" "SOURCES;DEPS;OPTIONS;QUICK" ${ARGN})
  if(NOT OZV_BENCHMARKS)
    return()
  endif()
  set(sources ${ARG_SOURCES})
  set(google_benchmark OFF)
  if("benchmark::benchmark" IN_LIST ARG_DEPS)
    set(google_benchmark ON)
    if(NOT TARGET benchmark::benchmark)
      find_package(benchmark REQUIRED)
    endif()
    list(APPEND sources ${PROJECT_SOURCE_DIR}/bench/support/main.cpp)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(ARG_OPTIONS)
    target_compile_options(${name} PRIVATE ${ARG_OPTIONS})
  endif()
  if(google_benchmark AND NOT ARG_NO_QUICK AND NOT OZV_SANITIZE AND NOT OZV_SANITIZE_THREAD)
    if(NOT ARG_QUICK)
      set(ARG_QUICK --benchmark_min_time=0.01)
    endif()
    add_test(NAME ${name}_quick COMMAND ${name} ${ARG_QUICK})
  endif()
endfunction()

function(ozv_dynlib_functions)
  cmake_parse_arguments(ARG "" "OUT" "ARGS;DEPENDS" ${ARGN})
  if(NOT ARG_OUT OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ozv_dynlib_functions(OUT <file> ARGS ... DEPENDS ...): ${ARGN}")
  endif()
  set(script ${PROJECT_SOURCE_DIR}/platform/dynlib/trampolines.py)
  add_custom_command(
    OUTPUT ${ARG_OUT}
    COMMAND ${Python3_EXECUTABLE} ${script} --out ${ARG_OUT}
            --nm ${CMAKE_NM} --objdump ${CMAKE_OBJDUMP} ${ARG_ARGS}
    DEPENDS ${script} ${ARG_DEPENDS}
    VERBATIM)
endfunction()

# ozv_compile_apart(<sources>): the sources compile one by one, outside their target's unity
# batches, and without the shared precompiled header (call it in the directory of the target).
# For large generated sources that include little of the standard library: they build in
# parallel, a change to one rebuilds that one, and loading the header (about a second) would
# cost each of them more than the headers they include.
function(ozv_compile_apart)
  set(cpp ${ARGN})
  list(FILTER cpp INCLUDE REGEX "\\.(cpp|cc|c)$")
  if(cpp)
    set_source_files_properties(${cpp} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

set(OZV_TEST_SUPPORT_OPTIMIZE "-O1" CACHE STRING "Optimization flag for libraries only tests link")

# The libraries' sources compile against one precompiled header of the standard, fmt and JSON
# headers: parsing those took some seconds of every library's compilation, more than the rest of
# many a source. Every library compiles with -pthread (for the headers, only _REENTRANT), as some
# get it from what they link, so that one header fits them all.
option(OZV_LIBRARY_PCH "Share one precompiled header between the libraries" ON)
if(OZV_LIBRARY_PCH AND NOT TARGET ozv_library_pch)
  # Written once: a new carrier rebuilds the header, and with it every source of the tree.
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/ozv_library_pch.cpp)
    file(WRITE ${PROJECT_BINARY_DIR}/ozv_library_pch.cpp "// precompiled header carrier\n")
  endif()
  add_library(ozv_library_pch OBJECT ${PROJECT_BINARY_DIR}/ozv_library_pch.cpp)
  target_link_libraries(ozv_library_pch PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(ozv_library_pch PRIVATE -pthread)
  set_target_properties(ozv_library_pch PROPERTIES UNITY_BUILD OFF)
  target_precompile_headers(ozv_library_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <expected>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp>)
endif()

function(ozv_library)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    ozv_dir_target(name)
  endif()
  set(cpp ${ARG_SOURCES})
  list(FILTER cpp INCLUDE REGEX "\\.(cpp|cc|c)$")
  if(cpp)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    # Stand-ins and fixtures that only tests link (the …/testing directories) need no more
    # than -O1; they are among the largest sources of the tree.
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(rel MATCHES "(^|/)testing$")
      target_compile_options(${name} PRIVATE ${OZV_TEST_SUPPORT_OPTIMIZE})
    endif()
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(OZV_LIBRARY_PCH)
      # Flags that differ from the header's make a source parse the headers itself: slower,
      # not wrong.
      target_precompile_headers(${name} REUSE_FROM ozv_library_pch)
      target_compile_options(${name} PRIVATE -pthread -Wno-error=invalid-pch)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Test executables: their own sources compile at -O0 (most of a test's compile time is code
# generation for assertions and fixtures; on the heaviest test sources -O0 takes about a sixth
# less compile time than -O1, and the code under test runs at full speed in the libraries
# anyway) against one precompiled header
# of the standard, GoogleTest, fmt and JSON headers that nearly every test includes. The
# libraries under test keep the build type's flags.
set(OZV_TEST_OPTIMIZE "-O0" CACHE STRING "Optimization flag for test executables' own sources")
option(OZV_TEST_PCH "Share one precompiled header between the test executables" ON)
if(OZV_TEST_PCH AND NOT TARGET ozv_test_pch)
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/ozv_test_pch.cpp)
    file(WRITE ${PROJECT_BINARY_DIR}/ozv_test_pch.cpp "// precompiled header carrier\n")
  endif()
  add_library(ozv_test_pch OBJECT ${PROJECT_BINARY_DIR}/ozv_test_pch.cpp)
  target_link_libraries(ozv_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_options(ozv_test_pch PRIVATE ${OZV_TEST_OPTIMIZE} -pthread)
  set_target_properties(ozv_test_pch PROPERTIES UNITY_BUILD OFF)
  target_precompile_headers(ozv_test_pch PRIVATE
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <expected>
    <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>)
endif()

# Test executables link with mold when the toolchain has it (scripts/packages/ci-build.txt),
# their own objects behind the libraries (cmake/objects_last.sh says why): a fifth of the link
# time of the GNU linker, and the libraries' code runs as optimised as in the plug-in.
include(CheckLinkerFlag)
set(OZV_TEST_LINKER "mold" CACHE STRING "Linker of the test executables (empty: the toolchain's)")
if(OZV_TEST_LINKER)
  check_linker_flag(CXX "-fuse-ld=${OZV_TEST_LINKER}" OZV_HAVE_LINKER_${OZV_TEST_LINKER})
endif()

function(ozv_test)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;DEPS;LABELS" ${ARGN})
  if(ARG_NAME)
    set(name ${ARG_NAME})
  else()
    ozv_dir_target(base)
    set(name ${base}_test)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    OZV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OZV_BINARY_DIR="${PROJECT_BINARY_DIR}"
    OZV_TEST_SRCDIR="${CMAKE_CURRENT_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${OZV_TEST_OPTIMIZE} -pthread)
  if(OZV_TEST_PCH)
    # A test whose flags differ from the header's (its own definitions, say) parses the
    # headers itself: slower, not wrong.
    target_precompile_headers(${name} REUSE_FROM ozv_test_pch)
    target_compile_options(${name} PRIVATE -Wno-error=invalid-pch)
  endif()
  if(OZV_TEST_LINKER AND OZV_HAVE_LINKER_${OZV_TEST_LINKER})
    target_link_options(${name} PRIVATE -fuse-ld=${OZV_TEST_LINKER})
    if(OZV_TEST_LINKER STREQUAL "mold")
      set_property(TARGET ${name} PROPERTY CXX_LINKER_LAUNCHER
                   ${PROJECT_SOURCE_DIR}/cmake/objects_last.sh ${CMAKE_CXX_LINKER_LAUNCHER})
    endif()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()

# Every executable target of the tree, into `out`.
function(ozv_executables out)
  set(found)
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "EXECUTABLE")
        list(APPEND found ${target})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Executables made with add_executable (benchmarks, tools, probes) get the libraries' precompiled
# header as well: without it each parses the standard, fmt and JSON headers anew (a fifth of a
# benchmark's compile time). Called once after every directory; EXCEPT names executables left
# as they are.
function(ozv_share_library_pch)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  if(NOT OZV_LIBRARY_PCH)
    return()
  endif()
  ozv_executables(executables)
  foreach(target IN LISTS executables)
    get_target_property(own ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    if(NOT own AND NOT reused AND NOT target IN_LIST ARG_EXCEPT)
      target_precompile_headers(${target} REUSE_FROM ozv_library_pch)
      target_compile_options(${target} PRIVATE -pthread -Wno-error=invalid-pch)
    endif()
  endforeach()
endfunction()

# Sanitized builds (OZV_SANITIZE): every executable carries the sanitizers' settings for this tree
# (cmake/sanitizer_defaults.cpp). Called once after every directory.
function(ozv_sanitizer_defaults)
  add_library(ozv_sanitizer_defaults OBJECT ${PROJECT_SOURCE_DIR}/cmake/sanitizer_defaults.cpp)
  set_target_properties(ozv_sanitizer_defaults PROPERTIES UNITY_BUILD OFF)
  ozv_executables(executables)
  foreach(target IN LISTS executables)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:ozv_sanitizer_defaults>)
  endforeach()
endfunction()
