# HTTP server that streams long, slow or oversized responses.
add_library(quillon_testsupport_stream STATIC ${CMAKE_CURRENT_LIST_DIR}/stream_server.cpp)
target_include_directories(quillon_testsupport_stream PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_testsupport_stream PUBLIC quillon::common PRIVATE Threads::Threads)
