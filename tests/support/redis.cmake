# quillon_testsupport_redis: RedisServer and RedisCluster fixtures (real
# redis-server processes on free loopback ports).
if(NOT TARGET PkgConfig::QUILLON_HIREDIS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(QUILLON_HIREDIS REQUIRED IMPORTED_TARGET GLOBAL hiredis)
endif()
add_library(quillon_testsupport_redis STATIC ${CMAKE_CURRENT_LIST_DIR}/redis_fixture.cpp)
target_include_directories(quillon_testsupport_redis PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_testsupport_redis PUBLIC quillon::common PRIVATE PkgConfig::QUILLON_HIREDIS Threads::Threads)
