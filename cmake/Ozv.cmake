# Helpers that give every directory one library and its tests.
#
#   ozv_library(SOURCES a.cpp b.cpp DEPS other_lib ...)
#     One static library per directory, named after the directory path with '/' -> '_'
#     (platform/errors -> platform_errors). Headers are included from the repository root.
#     With no .cpp sources the library is an INTERFACE library.
#
#   ozv_test(SOURCES a_test.cpp ... DEPS ... [LABELS ...])
#     One GoogleTest executable per directory (<library>_test), registered with CTest.

function(ozv_dir_target out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} ${name} PARENT_SCOPE)
endfunction()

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
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
