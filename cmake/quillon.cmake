# quillon_add_library(<module> SOURCES ... DEPS ...)
# Builds quillon_<module> with the alias quillon::<module>; headers are included
# from the repository root ("lib/json/value.h").
function(quillon_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(quillon_${name} STATIC ${ARG_SOURCES})
    target_include_directories(quillon_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(quillon_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(quillon_${name} INTERFACE)
    target_include_directories(quillon_${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(quillon_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(quillon::${name} ALIAS quillon_${name})
endfunction()

# quillon_add_test(<name> SOURCES ... DEPS ...)
# One GoogleTest executable per module, registered as the ctest test <name>,
# so `ctest -R json` runs one module's tests.
function(quillon_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  add_test(NAME ${name} COMMAND ${name}_test)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QUILLON_BUILD_DIR=${PROJECT_BINARY_DIR};QUILLON_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
