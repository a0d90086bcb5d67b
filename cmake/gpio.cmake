# Real GPIO backends for ombrix_core: libgpiod (1.6 or 2.x API) and
# wiringPi, each built in when the build finds it.
include(CheckCXXSourceCompiles)

option(OMBRIX_STATIC "Link every program statically (boards or emulators without shared libraries)" OFF)
if(OMBRIX_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  target_link_options(ombrix PRIVATE -static)
  add_link_options(-static) # the targets defined after this file: the tests
endif()

find_path(GPIOD_INCLUDE_DIR gpiod.h)
find_library(GPIOD_LIBRARY gpiod)
if(GPIOD_INCLUDE_DIR AND GPIOD_LIBRARY)
  set(CMAKE_REQUIRED_INCLUDES ${GPIOD_INCLUDE_DIR})
  set(CMAKE_REQUIRED_LIBRARIES ${GPIOD_LIBRARY})
  check_cxx_source_compiles("
    #include <gpiod.h>
    int main() { gpiod_request_config *r = gpiod_request_config_new(); gpiod_request_config_free(r); }"
    OMBRIX_GPIOD_V2)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_LIBRARIES)
  target_include_directories(ombrix_core PUBLIC ${GPIOD_INCLUDE_DIR})
  target_link_libraries(ombrix_core PUBLIC ${GPIOD_LIBRARY})
  target_compile_definitions(ombrix_core PUBLIC OMBRIX_HAVE_GPIOD=1)
  if(OMBRIX_GPIOD_V2)
    target_compile_definitions(ombrix_core PUBLIC OMBRIX_GPIOD_V2=1)
    message(STATUS "ombrix: gpiod backend (libgpiod 2.x API)")
  else()
    message(STATUS "ombrix: gpiod backend (libgpiod 1.6 API)")
  endif()
else()
  message(STATUS "ombrix: libgpiod not found, no gpiod backend")
endif()

find_path(WIRINGPI_INCLUDE_DIR wiringPi.h)
find_library(WIRINGPI_LIBRARY wiringPi)
if(WIRINGPI_INCLUDE_DIR AND WIRINGPI_LIBRARY)
  target_include_directories(ombrix_core PUBLIC ${WIRINGPI_INCLUDE_DIR})
  target_link_libraries(ombrix_core PUBLIC ${WIRINGPI_LIBRARY})
  target_compile_definitions(ombrix_core PUBLIC OMBRIX_HAVE_WIRINGPI=1)
  message(STATUS "ombrix: wiringpi backend")
endif()
