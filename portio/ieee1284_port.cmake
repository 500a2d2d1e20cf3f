# The Linux user-space parallel-port back end: libieee1284 over the kernel's ppdev driver.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  option(MARLBY_IEEE1284 "Build the libieee1284 (Linux ppdev) port back end" ON)
else()
  set(MARLBY_IEEE1284 OFF)
endif()

if(MARLBY_IEEE1284)
  find_path(IEEE1284_INCLUDE_DIR ieee1284.h)
  find_library(IEEE1284_LIBRARY ieee1284)
  if(NOT IEEE1284_INCLUDE_DIR OR NOT IEEE1284_LIBRARY)
    message(FATAL_ERROR
      "libieee1284 was not found (header ieee1284.h: ${IEEE1284_INCLUDE_DIR}, library: "
      "${IEEE1284_LIBRARY}). Install its development files (on Debian and Ubuntu the "
      "package libieee1284-3-dev), or configure with "
      "-DMARLBY_IEEE1284=OFF to build without the ppdev back end.")
  endif()

  add_library(marlby_portio_ieee1284 STATIC ${CMAKE_CURRENT_LIST_DIR}/ieee1284_port.cpp)
  target_include_directories(marlby_portio_ieee1284 PUBLIC ${PROJECT_SOURCE_DIR})
  target_include_directories(marlby_portio_ieee1284 SYSTEM PRIVATE ${IEEE1284_INCLUDE_DIR})
  target_link_libraries(marlby_portio_ieee1284 PUBLIC marlby_link PRIVATE ${IEEE1284_LIBRARY})
endif()
