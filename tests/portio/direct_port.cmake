# The trap that stands in for port permission decodes x86 instructions from a Linux signal
# context, so the test exists only there.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  marlby_test(portio_direct_port_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/direct_port_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/direct_port_trap.cpp
    LIBS marlby_portio_direct marlby_sim marlby_test_support)
endif()
