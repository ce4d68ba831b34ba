# quillon_testsupport_e2e: the world of a black-box test of the service binary
# (Redis, the gateway double, the configuration file, the running service).
add_library(quillon_testsupport_e2e STATIC ${CMAKE_CURRENT_LIST_DIR}/e2e.cpp)
target_include_directories(quillon_testsupport_e2e PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_testsupport_e2e
  PUBLIC quillon::common quillon::gatewaydouble quillon_testsupport_process quillon_testsupport_redis GTest::gtest
  PRIVATE quillon::json)
target_compile_definitions(quillon_testsupport_e2e PRIVATE QUILLON_BINARY="$<TARGET_FILE:quillon>")
add_dependencies(quillon_testsupport_e2e quillon)
