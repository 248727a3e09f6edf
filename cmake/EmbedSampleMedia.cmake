# Writes a C++ source that holds the bytes of sample/media's files, for the demo home.
#   cmake -DMEDIA_DIR=... -DOUTPUT=... -P EmbedSampleMedia.cmake
file(GLOB files RELATIVE "${MEDIA_DIR}" "${MEDIA_DIR}/*.caf" "${MEDIA_DIR}/*.mov")
list(SORT files)
set(arrays "")
set(table "")
set(index 0)
foreach(name ${files})
  file(READ "${MEDIA_DIR}/${name}" hex HEX)
  file(SIZE "${MEDIA_DIR}/${name}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char file${index}[] = {\n${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(CONCAT content "// Generated from sample/media at build time; do not edit.\n#include \"sample/SampleMedia.h\"\n\n"
  "#include <utility>\n\nnamespace quorvel::sample {\nnamespace {\n${arrays}\n"
  "const std::pair<std::string_view, std::string_view> table[] = {\n${table}};\n}\n\n"
  "std::optional<std::string_view> sampleMedia(std::string_view name) {\n"
  "    for (const auto& [file, bytes] : table)\n        if (file == name)\n            return bytes;\n"
  "    return std::nullopt;\n}\n\n} // namespace quorvel::sample\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
