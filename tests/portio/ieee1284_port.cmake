# The libieee1284 back end, run against the real library over a fake ppdev (fake_ppdev.*).
# The fake's open, ioctl and the rest are defined in the test executable itself, whose
# definitions the dynamic linker prefers for libieee1284's calls; ENABLE_EXPORTS puts them in
# the dynamic symbol table whatever the linker would export by default. Without LD_PRELOAD
# the sanitizer runtime keeps its place first in line.
if(TARGET marlby_portio_ieee1284)
  marlby_test(portio_ieee1284_port_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ieee1284_port_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/fake_ppdev.cpp
    LIBS marlby_portio_ieee1284 marlby_sim marlby_test_support ${CMAKE_DL_LIBS})
  set_target_properties(portio_ieee1284_port_test PROPERTIES ENABLE_EXPORTS ON)
endif()
