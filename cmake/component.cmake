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
