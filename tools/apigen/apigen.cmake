# ozv_apigen(<var> [DIR <dir>] [PROFILE platform SHARDS <n> [TYPE_HEADERS]]): generates the C++
# types of the schema file types.yaml of this directory (or of <dir>, relative to it, e.g. a test
# schema under testdata/) with tools/apigen/apigen.py and sets <var> to the generated sources (in
# the build tree under gen/). Use them in ozv_library(SOURCES ${<var>} ...).

function(ozv_apigen out_var)
  cmake_parse_arguments(ARG "TYPE_HEADERS" "DIR;PROFILE;SHARDS" "" ${ARGN})
  set(gen ${PROJECT_SOURCE_DIR}/tools/apigen/apigen.py)
  set(src ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_DIR)
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
  if(ARG_PROFILE STREQUAL "platform")
    set(headers)
    if(ARG_TYPE_HEADERS)
      set(headers TYPE_HEADERS)
    endif()
    ozv_apigen_platform(outs ${rel} ${src} "${ARG_SHARDS}" ${headers})
    set(${out_var} ${outs} PARENT_SCOPE)
    return()
  endif()
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${gen} --root ${PROJECT_SOURCE_DIR} --dir ${rel} --list
    OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "apigen ${rel}: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(outs)
  set(deps)
  foreach(line IN LISTS lines)
    if(line MATCHES "^out:(.*)$")
      list(APPEND outs ${PROJECT_BINARY_DIR}/gen/${CMAKE_MATCH_1})
    elseif(line MATCHES "^dep:(.*)$")
      list(APPEND deps ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${deps} ${gen})
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${Python3_EXECUTABLE} ${gen} --root ${PROJECT_SOURCE_DIR} --dir ${rel} --out ${PROJECT_BINARY_DIR}/gen
    DEPENDS ${gen} ${deps}
    COMMENT "Generating API types of ${rel}"
    VERBATIM)
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()

# The platform profile (PROFILE platform SHARDS <n> [TYPE_HEADERS]): the outputs follow from <n>,
# so configuring never reads the schema; the schema is only a build dependency of the generation
# step. With TYPE_HEADERS the package also gets one header per named type
# (gen/<dir>/records/<Name>.gen.h: the type and everything it holds, complete), so that a source
# naming a few records pays for those; configuring then reads the schema's names once, and the
# generation step's list of them (type-headers.txt) makes the next build configure again when a
# name comes or goes. The generated sources compile apart from the target's unity batches
# (ozv_compile_apart), so the shards build in parallel and an edit rebuilds the shards it touches.
function(ozv_apigen_platform out_var rel src shards)
  cmake_parse_arguments(ARG "TYPE_HEADERS" "" "" ${ARGN})
  if(NOT shards)
    set(shards 1)
  endif()
  set(gen ${PROJECT_SOURCE_DIR}/tools/apigen/apigen.py)
  set(dir ${PROJECT_BINARY_DIR}/gen/${rel})
  set(outs ${dir}/types.gen.h ${dir}/core.gen.h ${dir}/registry.gen.cpp)
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    list(APPEND outs ${dir}/shard_${i}.gen.h ${dir}/shard_${i}.gen.cpp)
  endforeach()
  set(mode)
  if(ARG_TYPE_HEADERS)
    set(mode --type-headers)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${gen} --root ${PROJECT_SOURCE_DIR} --dir ${rel} --profile platform
              --shards ${shards} --type-headers --list --out ${PROJECT_BINARY_DIR}/gen
      OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "apigen ${rel}: ${err}")
    endif()
    # One transform, not an append per output: appending to a list copies it, which for the
    # package's some 14,000 outputs took most of a configuring.
    string(REGEX MATCHALL "out:[^\n]+" outs "${listing}")
    list(TRANSFORM outs REPLACE "^out:" "${PROJECT_BINARY_DIR}/gen/")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir}/type-headers.txt)
  endif()
  # The schema may include other schema files beside it: the listing of the directory (not the
  # schema itself) gives the dependencies.
  file(GLOB schemas CONFIGURE_DEPENDS ${src}/*.yaml)
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${Python3_EXECUTABLE} ${gen} --root ${PROJECT_SOURCE_DIR} --dir ${rel} --profile platform
            --shards ${shards} ${mode} --out ${PROJECT_BINARY_DIR}/gen
    DEPENDS ${gen} ${PROJECT_SOURCE_DIR}/tools/apigen/platform_profile.py ${schemas}
    COMMENT "Generating platform API types of ${rel}"
    VERBATIM)
  ozv_compile_apart(${outs})
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()
