# Packages generated from the platform API's types schema, beside the types package itself:
#
#   ozv_apigen_methods(<var> TYPES <types dir> SHARDS <n> [TYPE_HEADERS])
#     The remote-method stubs of the methods the types schema marks `stub: true`
#     (tools/apigen/platform_methods.py; the package's methods.yaml names the same shard count).
#   ozv_apigen_kinds(<var> TYPES <types dir> SHARDS <n> [TYPE_HEADERS])
#     The managed-object kinds of the package's kinds.yaml with their type tables and registry
#     (tools/apigen/platform_kinds.py).
#   ozv_apigen_records(<var> TYPES <types dir> SHARDS <n> [TYPE_HEADERS])
#     The data types of the package's records.yaml, beside the types package's, with their type
#     tables and their registration in its registry (tools/apigen/platform_records.py).
#
# TYPE_HEADERS says the types package has a header per named type (its ozv_apigen has
# TYPE_HEADERS): the generated sources then include the headers of the data types they name
# instead of the whole types package, which takes some ten seconds to compile.
#
# Each sets <var> to the generated sources; the shards (`*_<i>.gen.cpp`) compile outside unity
# batches, so that they build in parallel. The outputs follow from the shard count, so configuring
# reads no schema.

# <script> and its schema file, the outputs named in OUTPUTS, and those in SHARDED once per shard
# with "@" replaced by the shard's number.
function(ozv_apigen_platform_package out_var script schema)
  cmake_parse_arguments(ARG "TYPE_HEADERS" "TYPES;SHARDS" "OUTPUTS;SHARDED" ${ARGN})
  if(NOT ARG_TYPES OR NOT ARG_SHARDS)
    message(FATAL_ERROR "${script}: TYPES and SHARDS are required")
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(dir ${PROJECT_BINARY_DIR}/gen/${rel})
  set(outs)
  foreach(o IN LISTS ARG_OUTPUTS)
    list(APPEND outs ${dir}/${o})
  endforeach()
  set(shards)
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    foreach(o IN LISTS ARG_SHARDED)
      string(REPLACE "@" "${i}" name "${o}")
      list(APPEND shards ${dir}/${name})
    endforeach()
  endforeach()
  file(GLOB type_schemas CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${ARG_TYPES}/*.yaml)
  set(tools ${PROJECT_SOURCE_DIR}/tools/apigen)
  set(mode)
  if(ARG_TYPE_HEADERS)
    set(mode --type-headers)
  endif()
  add_custom_command(
    OUTPUT ${outs} ${shards}
    COMMAND ${Python3_EXECUTABLE} ${tools}/${script} --root ${PROJECT_SOURCE_DIR} --dir ${rel}
            --out ${PROJECT_BINARY_DIR}/gen --shards ${ARG_SHARDS} ${mode}
    DEPENDS ${tools}/${script} ${tools}/platform_methods.py ${tools}/platform_profile.py ${tools}/apigen.py
            ${CMAKE_CURRENT_SOURCE_DIR}/${schema} ${type_schemas}
    COMMENT "Generating ${script} outputs of ${rel}"
    VERBATIM)
  set_source_files_properties(${shards} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(${out_var} ${outs} ${shards} PARENT_SCOPE)
endfunction()

function(ozv_apigen_methods out_var)
  ozv_apigen_platform_package(outs platform_methods.py methods.yaml ${ARGN}
                              OUTPUTS methods.gen.h unreleased.gen.h unreleased.gen.cpp stubs.gen.inc
                              SHARDED methods_@.gen.cpp)
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()

function(ozv_apigen_kinds out_var)
  ozv_apigen_platform_package(outs platform_kinds.py kinds.yaml ${ARGN}
                              OUTPUTS kinds.gen.h registry.gen.cpp SHARDED kinds_@.gen.cpp)
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()

function(ozv_apigen_records out_var)
  ozv_apigen_platform_package(outs platform_records.py records.yaml ${ARGN}
                              OUTPUTS records.gen.h registry.gen.cpp SHARDED records_@.gen.cpp)
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()
