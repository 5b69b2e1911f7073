# cmake/component.cmake: vorka_component(name SOURCES ... DEPS ...) declares one OBJECT library.
# OBJECT libraries, not archives: self-registering tables in unreferenced objects must not be dropped.
set_property(GLOBAL PROPERTY VORKA_COMPONENTS "")

function(vorka_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY VORKA_COMPONENTS ${name})
endfunction()

# vorka_gtest(name SOURCES ... DEPS ...): a GoogleTest binary for a native core that Python cannot reach.
find_package(GTest)
function(vorka_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT GTest_FOUND OR NOT VORKA_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
endfunction()

# vorka_test_module(name SOURCES ...): a test-only Python module. Its code is built into the one
# library (so it drives the same runtime, bridge and type objects that users get) and a small
# shim file in tests-python/ loads it, as the standalone modules do. The source defines its
# entry with VORKA_TEST_MODULE_INIT(name) (tests/test_module.hpp). Never part of the wheel.
function(vorka_test_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT VORKA_BUILD_TESTS)
    return()
  endif()
  vorka_component(${name}_objects SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS})
  add_library(${name} MODULE ${PROJECT_SOURCE_DIR}/tests/test_module_shim.c)
  target_compile_definitions(${name} PRIVATE VORKA_TEST_NAME=${name})
  target_link_libraries(${name} PRIVATE vorka_python vorka_ext)
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".abi3.so"
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests-python
    BUILD_RPATH "${PROJECT_BINARY_DIR}/python")
endfunction()
