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
  add_dependencies(quillon_${name} check_includes)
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
  if(QUILLON_SANITIZERS)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${QUILLON_SANITIZER_ENV})
  endif()
endfunction()

# Runtime options of the sanitized tests. ASan, LSan and TSan reports are
# written to files under <build>/sanitizer-reports instead of stderr: the
# service binary that the black-box tests start writes its stderr into a pipe
# the test may never show. scripts/test.sh prints every report file and fails
# on one. (GCC's UBSan still prints to stderr, but aborts the program.)
if(QUILLON_SANITIZERS)
  set(_supp ${PROJECT_SOURCE_DIR}/tests/sanitizers)
  set(QUILLON_SANITIZER_REPORTS ${PROJECT_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${QUILLON_SANITIZER_REPORTS})
  set(_log log_path=${QUILLON_SANITIZER_REPORTS}/report:log_exe_name=1)
  set(QUILLON_SANITIZER_ENV
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_init_order=1:${_log}"
    "LSAN_OPTIONS=suppressions=${_supp}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=${_supp}/ubsan.supp:${_log}"
    "TSAN_OPTIONS=halt_on_error=0:second_deadlock_stack=1:suppressions=${_supp}/tsan.supp:print_suppressions=0:${_log}")
endif()
