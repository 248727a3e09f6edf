# The reach of a layer: itself and every layer it links, directly or through them. A layer may link only
# layers declared before it, so that the layers form a stack and no two of them can reach each other.
# A macro, so that the variables land in the caller's scope (a function that declares layers, or a script).
#   quorvel_layer_reach(name LAYERS below... [LIBRARIES libraries...])
# sets QUORVEL_REACH_<name> and appends <name> to QUORVEL_LAYERS; a layer that names one not declared yet
# (itself, one above it, a misspelt one) or links another layer's library directly stops the configuration.
macro(quorvel_layer_reach name)
  cmake_parse_arguments(_REACH "" "" "LAYERS;LIBRARIES;SOURCES" ${ARGN})
  if("${name}" IN_LIST QUORVEL_LAYERS)
    message(FATAL_ERROR "layer ${name} is declared twice")
  endif()
  set(_reach ${name})
  foreach(_layer ${_REACH_LAYERS})
    if(NOT "${_layer}" IN_LIST QUORVEL_LAYERS)
      message(FATAL_ERROR "layer ${name} links ${_layer}, which is not declared before it: a layer links only "
        "the layers below it")
    endif()
    list(APPEND _reach ${_layer} ${QUORVEL_REACH_${_layer}})
  endforeach()
  foreach(_library ${_REACH_LIBRARIES})
    if("${_library}" MATCHES "^quorvel-")
      message(FATAL_ERROR "layer ${name} links ${_library} as a library: name the layer under LAYERS")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _reach)
  set(QUORVEL_REACH_${name} ${_reach})
  list(APPEND QUORVEL_LAYERS ${name})
endmacro()
