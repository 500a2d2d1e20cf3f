# Direct x86 port I/O: the port instructions executed by the process itself.
add_library(marlby_portio_direct STATIC ${CMAKE_CURRENT_LIST_DIR}/direct_port.cpp)
target_include_directories(marlby_portio_direct PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(marlby_portio_direct PUBLIC marlby_link)
