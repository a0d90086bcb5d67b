# Writes OUT, a C++ source holding every file of DIR as bytes, for the web
# page compiled into ombrix-hub
# (cmake -DDIR=... -DOUT=... -P embed_page.cmake).
file(GLOB names RELATIVE ${DIR} ${DIR}/*)
list(SORT names)
set(arrays "")
set(table "")
set(i 0)
foreach(name IN LISTS names)
  if(name MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(name MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(name MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(name MATCHES "\\.svg$")
    set(type "image/svg+xml")
  elseif(name MATCHES "\\.png$")
    set(type "image/png")
  else()
    message(FATAL_ERROR "page : type inconnu pour ${name}")
  endif()
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file_${i}[] = {\n    ${bytes}0};\n")
  string(APPEND table "    {\"/${name}\", \"${type}\", file_${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.new
  "// Generated from src/hub/page/ by cmake/embed_page.cmake.\n"
  "#include \"hub/hub.h\"\n\nnamespace ombrix::hub {\n\nnamespace {\n${arrays}} // namespace\n\n"
  "const web_file WEB_FILES[] = {\n${table}};\n"
  "const size_t WEB_FILE_COUNT = ${i};\n\n} // namespace ombrix::hub\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
