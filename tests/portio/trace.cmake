marlby_test(port_trace_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_trace_test.cpp
            LIBS marlby_portio_trace marlby_test_support)
