# ctest: a text handed the wrong arguments does not build. The right call
# builds, so that a failure below is the format's and nothing else's
# (cmake -DCXX=... -DSOURCE_DIR=... -P format_misuse.cmake).
set(src ${SOURCE_DIR}/tests/format_misuse.cpp)
set(flags -std=c++20 -fsyntax-only -Wall -Werror -I${SOURCE_DIR}/src)
execute_process(COMMAND ${CXX} ${flags} -DOMBRIX_RIGHT ${src} RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "l'appel juste ne se compile pas :\n${out}")
endif()
foreach(case WRONG_TYPE TOO_FEW TOO_MANY WRONG_LOG)
  execute_process(COMMAND ${CXX} ${flags} -DOMBRIX_${case} ${src} RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(rc EQUAL 0 OR NOT out MATCHES "format")
    message(FATAL_ERROR "${case} : un format faux se compile, ou échoue pour une autre raison :\n${out}")
  endif()
endforeach()
