# Declares layers as the top CMakeLists.txt does, one declaration per "|"-separated entry, and prints each
# layer's reach:  cmake -DROOT=... -DDECLARATIONS="base|settings LAYERS base" -P DeclareLayers.cmake
cmake_minimum_required(VERSION 3.20)
include(${ROOT}/cmake/LayerReach.cmake)
set(QUORVEL_LAYERS)
string(REPLACE "|" ";" declarations "${DECLARATIONS}")
foreach(declaration ${declarations})
  separate_arguments(arguments UNIX_COMMAND "${declaration}")
  quorvel_layer_reach(${arguments})
endforeach()
foreach(layer ${QUORVEL_LAYERS})
  message(STATUS "reach of ${layer}: ${QUORVEL_REACH_${layer}}")
endforeach()
