# quillon_testsupport_process: a child process with captured output, for
# black-box tests of the service binary.
add_library(quillon_testsupport_process STATIC ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
target_include_directories(quillon_testsupport_process PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_testsupport_process PUBLIC Threads::Threads)
