# Real GPIO backends for ombrix_gpio: libgpiod (1.6 or 2.x API) and
# wiringPi (cmake/wiringpi.cmake), each built in when the build finds it.
include(CheckCXXSourceCompiles)

find_path(GPIOD_INCLUDE_DIR gpiod.h)
# The static archive where there is one: Debian 13 renamed libgpiod2 to
# libgpiod3, so a package depending on either installs on one release only.
find_library(GPIOD_LIBRARY NAMES libgpiod.a gpiod)
if(GPIOD_INCLUDE_DIR AND GPIOD_LIBRARY)
  set(CMAKE_REQUIRED_INCLUDES ${GPIOD_INCLUDE_DIR})
  set(CMAKE_REQUIRED_LIBRARIES ${GPIOD_LIBRARY})
  check_cxx_source_compiles("
    #include <gpiod.h>
    int main() { gpiod_request_config *r = gpiod_request_config_new(); gpiod_request_config_free(r); }"
    OMBRIX_GPIOD_V2)
  unset(CMAKE_REQUIRED_INCLUDES)
  unset(CMAKE_REQUIRED_LIBRARIES)
  target_include_directories(ombrix_gpio PUBLIC ${GPIOD_INCLUDE_DIR})
  target_link_libraries(ombrix_gpio PUBLIC ${GPIOD_LIBRARY})
  target_compile_definitions(ombrix_gpio PUBLIC OMBRIX_HAVE_GPIOD=1)
  if(OMBRIX_GPIOD_V2)
    target_compile_definitions(ombrix_gpio PUBLIC OMBRIX_GPIOD_V2=1)
    message(STATUS "ombrix: gpiod backend (libgpiod 2.x API)")
  else()
    message(STATUS "ombrix: gpiod backend (libgpiod 1.6 API)")
  endif()
else()
  message(STATUS "ombrix: libgpiod not found, no gpiod backend")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/wiringpi.cmake)
