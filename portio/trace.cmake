add_library(marlby_portio_trace STATIC ${CMAKE_CURRENT_LIST_DIR}/port_trace.cpp)
target_link_libraries(marlby_portio_trace PUBLIC marlby_link)
