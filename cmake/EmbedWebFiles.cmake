# Writes a C++ source that holds the bytes of the web client, each file with its SHA-256, so that the
# agent serves exactly what was built and needs no files beside it.
#   cmake -DWEB_DIR=... -DOUTPUT=... -P EmbedWebFiles.cmake
file(GLOB files RELATIVE "${WEB_DIR}" "${WEB_DIR}/*.html" "${WEB_DIR}/*.css" "${WEB_DIR}/*.js"
  "${WEB_DIR}/*.svg" "${WEB_DIR}/*.webmanifest")
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(name ${files})
  file(READ "${WEB_DIR}/${name}" hex HEX)
  file(SHA256 "${WEB_DIR}/${name}" digest)
  file(SIZE "${WEB_DIR}/${name}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Line breaks every 32 bytes keep the generated file readable by editors and compilers alike.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(8) const unsigned char file${index}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", file${index}, ${size}, \"${digest}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from web/ at build time; do not edit.\n#include \"web/WebFiles.h\"\n\n"
  "namespace quorvel {\nnamespace {\n${arrays}\nconst EmbeddedWebFile table[] = {\n${table}};\n}\n\n"
  "std::span<const EmbeddedWebFile> embeddedWebFiles() { return table; }\n\n} // namespace quorvel\n")
# Rewriting an unchanged file would rebuild the layer for nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
