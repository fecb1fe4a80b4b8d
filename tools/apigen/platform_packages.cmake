# Packages generated from the platform API's types schema, beside the types package itself:
#
#   ozv_apigen_methods(<var> TYPES <types dir> SHARDS <n>)
#     The remote-method stubs of the methods the types schema marks `stub: true`
#     (tools/apigen/platform_methods.py; the package's methods.yaml names the same shard count).
#   ozv_apigen_kinds(<var> TYPES <types dir> SHARDS <n>)
#     The managed-object kinds of the package's kinds.yaml with their type tables and registry
#     (tools/apigen/platform_kinds.py).
#
# Both set <var> to the generated sources; the shards (`*_<i>.gen.cpp`) compile outside unity
# batches, so that they build in parallel. The outputs follow from the shard count, so configuring reads no schema.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(ozv_apigen_platform_package out_var script schema)
  cmake_parse_arguments(ARG "" "TYPES;SHARDS" "OUTPUTS" ${ARGN})
  if(NOT ARG_TYPES OR NOT ARG_SHARDS)
    message(FATAL_ERROR "${script}: TYPES and SHARDS are required")
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(dir ${PROJECT_BINARY_DIR}/gen/${rel})
  set(outs)
  foreach(o IN LISTS ARG_OUTPUTS)
    list(APPEND outs ${dir}/${o})
  endforeach()
  file(GLOB type_schemas CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${ARG_TYPES}/*.yaml)
  set(tools ${PROJECT_SOURCE_DIR}/tools/apigen)
  add_custom_command(
    OUTPUT ${outs}
    COMMAND ${Python3_EXECUTABLE} ${tools}/${script} --root ${PROJECT_SOURCE_DIR} --dir ${rel}
            --out ${PROJECT_BINARY_DIR}/gen --shards ${ARG_SHARDS}
    DEPENDS ${tools}/${script} ${tools}/platform_profile.py ${CMAKE_CURRENT_SOURCE_DIR}/${schema} ${type_schemas}
    COMMENT "Generating ${script} outputs of ${rel}"
    VERBATIM)
  set(sources ${outs})
  list(FILTER sources INCLUDE REGEX "_[0-9]+\\.gen\\.cpp$")
  set_source_files_properties(${sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()

function(ozv_apigen_methods out_var)
  cmake_parse_arguments(ARG "" "TYPES;SHARDS" "" ${ARGN})
  set(outputs methods.gen.h unreleased.gen.h unreleased.gen.cpp stubs.gen.inc)
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    list(APPEND outputs methods_${i}.gen.cpp)
  endforeach()
  ozv_apigen_platform_package(outs platform_methods.py methods.yaml TYPES ${ARG_TYPES} SHARDS ${ARG_SHARDS}
                              OUTPUTS ${outputs})
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()

function(ozv_apigen_kinds out_var)
  cmake_parse_arguments(ARG "" "TYPES;SHARDS" "" ${ARGN})
  set(outputs kinds.gen.h registry.gen.cpp)
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    list(APPEND outputs kinds_${i}.gen.cpp)
  endforeach()
  ozv_apigen_platform_package(outs platform_kinds.py kinds.yaml TYPES ${ARG_TYPES} SHARDS ${ARG_SHARDS}
                              OUTPUTS ${outputs})
  set(${out_var} ${outs} PARENT_SCOPE)
endfunction()
