# Recording HTTP server (cpp-httplib, or a minimal engine of its own).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(quillon_testsupport_http STATIC ${CMAKE_CURRENT_LIST_DIR}/http_fixture.cpp)
target_include_directories(quillon_testsupport_http PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_testsupport_http PUBLIC quillon::common PRIVATE PkgConfig::CPPHTTPLIB Threads::Threads)
