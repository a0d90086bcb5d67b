# ctest: every C++ file of the tree is as .clang-format lays it out
# (cmake -DCLANG_FORMAT=... -DSOURCE_DIR=... -P format_check.cmake).
if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format introuvable : installez-le (scripts/packages.txt)")
endif()
file(GLOB_RECURSE files
  ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/tests/*.cpp ${SOURCE_DIR}/tests/*.h
  ${SOURCE_DIR}/bench/*.cpp ${SOURCE_DIR}/bench/*.h ${SOURCE_DIR}/fuzz/*.cpp ${SOURCE_DIR}/fuzz/*.h)
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
  WORKING_DIRECTORY ${SOURCE_DIR} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "mise en forme : lancez ${CLANG_FORMAT} -i sur les fichiers ci-dessus")
endif()
