# The wiringPi backend, used only when OMBRIX_GPIO=wiringpi asks for it.
# OMBRIX_WIRINGPI: AUTO builds it in when the library is found, ON requires
# it (configuring fails without it), OFF leaves it out. Upstream builds a
# shared library only, so a static build says when it has to leave it out.
set(OMBRIX_WIRINGPI AUTO CACHE STRING "wiringPi backend: AUTO (when found), ON (required) or OFF")
set_property(CACHE OMBRIX_WIRINGPI PROPERTY STRINGS AUTO ON OFF)

if(NOT OMBRIX_WIRINGPI STREQUAL "OFF")
  find_path(WIRINGPI_INCLUDE_DIR wiringPi.h)
  find_library(WIRINGPI_LIBRARY wiringPi) # a static build finds libwiringPi.a only
  if(WIRINGPI_INCLUDE_DIR AND WIRINGPI_LIBRARY)
    target_include_directories(ombrix_gpio PUBLIC ${WIRINGPI_INCLUDE_DIR})
    target_link_libraries(ombrix_gpio PUBLIC ${WIRINGPI_LIBRARY})
    if(WIRINGPI_LIBRARY MATCHES "\\.a$")
      target_link_libraries(ombrix_gpio PUBLIC m pthread rt crypt) # what the .so would bring
    endif()
    target_compile_definitions(ombrix_gpio PUBLIC OMBRIX_HAVE_WIRINGPI=1)
    message(STATUS "ombrix: wiringpi backend (${WIRINGPI_LIBRARY})")
  else()
    set(why "wiringPi not found (wiringPi.h and libwiringPi; WIRINGPI_INCLUDE_DIR and WIRINGPI_LIBRARY name them)")
    if(OMBRIX_STATIC)
      set(suffixes ${CMAKE_FIND_LIBRARY_SUFFIXES})
      set(CMAKE_FIND_LIBRARY_SUFFIXES .so)
      find_library(WIRINGPI_SHARED_LIBRARY wiringPi)
      set(CMAKE_FIND_LIBRARY_SUFFIXES ${suffixes})
      if(WIRINGPI_SHARED_LIBRARY)
        set(why "this static build needs libwiringPi.a, and only ${WIRINGPI_SHARED_LIBRARY} exists (wiringPi builds no static library)")
      endif()
    endif()
    if(OMBRIX_WIRINGPI STREQUAL "ON")
      message(FATAL_ERROR "ombrix: OMBRIX_WIRINGPI=ON, but ${why}")
    elseif(OMBRIX_STATIC AND WIRINGPI_SHARED_LIBRARY)
      message(WARNING "ombrix: no wiringpi backend: ${why}")
    else()
      message(STATUS "ombrix: no wiringpi backend: ${why}")
    endif()
  endif()
endif()
