# The web side of ombrix-hub: the page of src/hub/page/, compiled into the
# program, and the HTTP server (Debian's cpp-httplib, linked as its shared
# library with the compile definitions its build used, which change the
# layout of its classes). ombrix_add_web(target) adds both to a target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

file(GLOB OMBRIX_PAGE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/hub/page/*)
set(OMBRIX_PAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/web_files.cpp)
add_custom_command(OUTPUT ${OMBRIX_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DDIR=${PROJECT_SOURCE_DIR}/src/hub/page -DOUT=${OMBRIX_PAGE_SOURCE}
    -P ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
  DEPENDS ${OMBRIX_PAGE_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
  COMMENT "Page web de ombrix-hub" VERBATIM)

function(ombrix_add_web target)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/hub/web.cpp ${OMBRIX_PAGE_SOURCE})
  target_link_libraries(${target} PUBLIC PkgConfig::CPP_HTTPLIB Threads::Threads)
endfunction()
