# Fails when a folder of src/ includes a folder that its library does not link: an include that goes up
# a layer, or sideways into a layer it does not use.
#   cmake -DSOURCE_DIR=... -DLAYERS="a;b" -DREACH_a="a" -DREACH_b="b;a" -P CheckLayerIncludes.cmake
set(failures "")
foreach(layer ${LAYERS})
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.cpp"
    "${SOURCE_DIR}/src/${layer}/*.mm")
  foreach(file ${files})
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z]+/")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([a-z]+)/.*" "\\1" target "${line}")
      list(FIND REACH_${layer} "${target}" found)
      if(found EQUAL -1)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
        string(APPEND failures "${shown} (layer ${layer}) includes ${target}/, which it does not link\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every layer includes only itself and the layers it links: ${LAYERS}")
