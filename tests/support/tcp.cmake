# Raw TCP clients on loopback: idle, slow and endless senders for listener bounds.
add_library(quillon_testsupport_tcp STATIC ${CMAKE_CURRENT_LIST_DIR}/tcp_client.cpp)
target_include_directories(quillon_testsupport_tcp PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quillon_testsupport_tcp PUBLIC quillon::common)
