# The ways a layer could reach past the layers below it, each refused with its reason, and the legal forms
# accepted: declarations as the top CMakeLists.txt makes them, and the include check on the fixture tree.
#   cmake -DROOT=<source root> -P LayerCheckCases.cmake
cmake_minimum_required(VERSION 3.20)
set(here ${CMAKE_CURRENT_LIST_DIR})
set(failures "")

# Runs one case and compares what it said, blanks folded, with what it should have said.
function(expect name expected)
  execute_process(COMMAND ${CMAKE_COMMAND} ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE status)
  string(REGEX REPLACE "[ \t\r\n]+" " " said "${out}")
  string(FIND "${said}" "${expected}" at)
  if(at EQUAL -1)
    string(APPEND failures "${name}: expected \"${expected}\", got (status ${status}): ${said}\n")
  elseif(expected MATCHES "^reach of|^every layer" AND NOT status EQUAL 0)
    string(APPEND failures "${name}: expected success, got status ${status}: ${said}\n")
  elseif(NOT expected MATCHES "^reach of|^every layer" AND status EQUAL 0)
    string(APPEND failures "${name}: expected a refusal, but it passed: ${said}\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

function(declare name expected declarations)
  expect("${name}" "${expected}" -DROOT=${ROOT} "-DDECLARATIONS=${declarations}" -P ${here}/DeclareLayers.cmake)
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

declare("a stack" "reach of settings: settings;base;platform"
  "base|platform LAYERS base|settings LAYERS base platform")
declare("a cycle through a layer declared later" "layer base links settings, which is not declared before it"
  "base LAYERS settings|settings LAYERS base")
declare("a layer linking itself" "layer base links base, which is not declared before it" "base LAYERS base")
declare("a misspelt layer" "layer settings links platfrom, which is not declared before it"
  "base|platform LAYERS base|settings LAYERS platfrom")
declare("a layer's library named as a library" "layer base links quorvel-settings as a library"
  "settings|base LIBRARIES quorvel-settings")
declare("a layer declared twice" "layer base is declared twice" "base|base")

function(check name expected layers)
  expect("${name}" "${expected}" -DSOURCE_DIR=${here}/fixture -DLAYERS=${layers} ${ARGN}
    -P ${ROOT}/cmake/CheckLayerIncludes.cmake)
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

check("each header in its own layer" "every layer includes only itself"
  "settings,platform,sqlite,media,shell" -DREACH_settings=settings,base -DREACH_platform=platform,base
  -DREACH_sqlite=sqlite,base -DREACH_media=media,base -DREACH_shell=shell,base)
check("an include up a layer" "src/base/Base.h (layer base) includes settings/, which it does not link"
  base -DREACH_base=base)
check("an OS header outside platform" "src/search/Index.cpp (layer search) includes <sys/stat.h>, which only platform may include"
  search -DREACH_search=search,sqlite,platform,base)
check("SQLite's header, quoted, outside sqlite" "src/people/Book.cpp (layer people) includes <sqlite3.h>, which only sqlite may include"
  people -DREACH_people=people,sqlite,base)
check("Qt outside shell" "src/messages/Thumbnail.cpp (layer messages) includes <QImage>, which only shell may include"
  messages -DREACH_messages=messages,base)
check("a header no rule names" "src/sending/Fetch.cpp (layer sending) includes <curl/curl.h>, which no layer may include"
  sending -DREACH_sending=sending,base)

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every case of the layer check answered as expected")
