marlby_test(port_conformance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_conformance_test.cpp
            LIBS marlby_portio_trace marlby_sim marlby_test_support)
