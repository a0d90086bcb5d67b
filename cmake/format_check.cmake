# ctest: every C++ file of the tree is as .clang-format lays it out
# (cmake -DCLANG_FORMAT=... -DSOURCE_DIR=... -P format_check.cmake).
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format introuvable : installez-le (scripts/packages.txt)")
endif()
# Another major lays some constructs out differently: the layout is judged
# by the one the tree is formatted with, and the test says it did not run.
execute_process(COMMAND ${CLANG_FORMAT} --version OUTPUT_VARIABLE version)
string(REGEX MATCH "version ([0-9]+)\\." _ "${version}")
if(TUNED_MAJOR AND NOT CMAKE_MATCH_1 STREQUAL TUNED_MAJOR)
  message(NOTICE "Style.ClangFormat: Skipped\nclang-format ${CMAKE_MATCH_1} ici : la mise en forme de l'arbre est celle de clang-format ${TUNED_MAJOR}")
  return()
endif()
file(GLOB_RECURSE files
  ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h
  ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/fuzz/*.h)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mise en forme : lancez ${CLANG_FORMAT} -i sur les fichiers ci-dessus")
endif()
