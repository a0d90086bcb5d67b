# The web side of ombrix-hub: the page of src/hub/page/, compiled into the
# program, and the HTTP server on GNU libmicrohttpd (Debian's libmicrohttpd,
# 0.9.75 in Debian 12, 1.0 in 13, through its public API only).
# ombrix_add_web(target) adds both to a target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)

file(GLOB OMBRIX_PAGE_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/hub/page/*)
set(OMBRIX_PAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/web_files.cpp)
add_custom_command(OUTPUT ${OMBRIX_PAGE_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DDIR=${PROJECT_SOURCE_DIR}/src/hub/page -DOUT=${OMBRIX_PAGE_SOURCE}
    -P ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
  DEPENDS ${OMBRIX_PAGE_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed_page.cmake
  COMMENT "Page web de ombrix-hub" VERBATIM)

file(GLOB OMBRIX_WEB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/hub/web/*.cpp)
function(ombrix_add_web target)
  target_sources(${target} PRIVATE ${OMBRIX_WEB_SOURCES} ${OMBRIX_PAGE_SOURCE})
  target_link_libraries(${target} PUBLIC PkgConfig::MICROHTTPD Threads::Threads)
endfunction()
