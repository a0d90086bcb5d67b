# ctest: every C++ file of the tree is as .clang-format lays it out
# (cmake -DCLANG_FORMAT=... -DSOURCE_DIR=... -P format_check.cmake).
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format introuvable : installez-le (scripts/packages.txt)")
endif()
# Another major lays some constructs out differently. The tree is written so
# that the majors of Debian 12 and 13 (TUNED_MAJORS, comma-separated) lay it out alike; any
# other says the test did not run.
execute_process(COMMAND ${CLANG_FORMAT} --version OUTPUT_VARIABLE version)
string(REGEX MATCH "version ([0-9]+)\\." _ "${version}")
string(REPLACE "," " et " majors "${TUNED_MAJORS}")
string(REPLACE "," ";" TUNED_MAJORS "${TUNED_MAJORS}")
list(FIND TUNED_MAJORS "${CMAKE_MATCH_1}" known)
if(TUNED_MAJORS AND known EQUAL -1)
  message(NOTICE "Style.ClangFormat: Skipped\nclang-format ${CMAKE_MATCH_1} ici : la mise en forme de l'arbre est celle de clang-format ${majors}")
  return()
endif()
file(GLOB_RECURSE files
  ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h
  ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/fuzz/*.h)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mise en forme : lancez ${CLANG_FORMAT} -i sur les fichiers ci-dessus ; "
    "si clang-format ${majors} ne s'accordent pas sur une construction, écrivez la construction autrement "
    "(un lambda nommé avant l'appel, = {} plutôt que {} après struct)")
endif()
