# Fails when a folder of src/ includes what its layer may not: a folder of src/ that its library does not
# link (an include that goes up a layer, or sideways into a layer it does not use), or a header of the
# system or of a library that belongs to other layers.
#   cmake -DSOURCE_DIR=... -DLAYERS=a,b -DREACH_a=a -DREACH_b=b,a -P CheckLayerIncludes.cmake

cmake_minimum_required(VERSION 3.20)

# Who may include which header, like a DEPS file: the first rule whose pattern matches the header's name
# decides; "*" allows every layer. A header no rule names is refused, so that a new library or system header
# gets its rule (and its layer) here before anything uses it.
set(header_rules
  # The C++ standard library, everywhere.
  "^(algorithm|any|array|atomic|barrier|bit|bitset|cassert|cctype|cerrno|cfloat|charconv|chrono|cinttypes|climits|cmath|compare|complex|concepts|condition_variable|coroutine|cstdarg|cstddef|cstdint|cstdio|cstdlib|cstring|ctime|cwchar|cwctype|deque|exception|expected|filesystem|format|forward_list|fstream|functional|future|initializer_list|iomanip|ios|iosfwd|iostream|istream|iterator|latch|limits|list|locale|map|memory|mutex|new|numbers|numeric|optional|ostream|queue|random|ranges|ratio|regex|semaphore|set|shared_mutex|source_location|span|sstream|stack|stdexcept|stop_token|streambuf|string|string_view|system_error|thread|tuple|type_traits|typeindex|typeinfo|unordered_map|unordered_set|utility|valarray|variant|vector|version)$=*"
  "^sqlite3(ext)?\\.h$=sqlite"
  "^vips/=media"
  "^lib(avformat|avcodec|avutil|swresample|swscale)/=media"
  "^plist/=archive"
  "^phonenumbers/=people"
  "^nlohmann/=base"
  "^openssl/=base,http,identity"
  "^asio(\\.hpp$|/)=base,http,permissions"
  "^(Q[A-Za-z0-9]*|Qt[A-Za-z]*/.*)$=shell"
  "^qrencode\\.h$=shell"
  # The desktop program's Objective-C++ talks to the application frameworks itself.
  "^(AppKit|Cocoa|Foundation|UserNotifications|objc)/=platform,shell"
  # The operating system and its frameworks: only behind the platform seams.
  "^(sys|netinet|arpa|net|os|mach|mach-o|malloc|linux|dispatch|CoreFoundation|CoreServices|SystemConfiguration|Security|ServiceManagement|ApplicationServices|UniformTypeIdentifiers|Network)/=platform"
  "^(unistd|fcntl|dirent|signal|pwd|grp|ifaddrs|spawn|poll|netdb|dns_sd|termios|dlfcn|pthread|sched|syslog|libproc|seccomp|libgen|glob|fnmatch|utmpx|paths|sysexits|err|errno|stdio|stdlib|string|time|malloc|sandbox)\\.h$=platform"
  "^csignal$=platform")

string(REPLACE "," ";" LAYERS "${LAYERS}")
file(GLOB folders LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}/src" "${SOURCE_DIR}/src/*")
set(failures "")
foreach(layer ${LAYERS})
  string(REPLACE "," ";" REACH_${layer} "${REACH_${layer}}")
  file(GLOB_RECURSE files "${SOURCE_DIR}/src/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.hpp"
    "${SOURCE_DIR}/src/${layer}/*.cpp" "${SOURCE_DIR}/src/${layer}/*.mm")
  foreach(file ${files})
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*(include|import)[ \t]*[<\"]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*(include|import)[ \t]*[<\"]([^>\"]*)[>\"].*" "\\2" header "${line}")
      string(REGEX MATCH "^[^/]+" first "${header}")
      # A quoted include that names a folder of src/ is one of the layers; anything else is a header of the
      # system or a library, however it is written.
      if(line MATCHES "#[ \t]*(include|import)[ \t]*\"" AND header MATCHES "/" AND "${first}" IN_LIST folders)
        if(NOT "${first}" IN_LIST REACH_${layer})
          string(APPEND failures "${shown} (layer ${layer}) includes ${first}/, which it does not link\n")
        endif()
        continue()
      endif()
      set(allowed "")
      foreach(rule ${header_rules})
        string(REGEX REPLACE "=[^=]*$" "" pattern "${rule}")
        if(header MATCHES "${pattern}")
          string(REGEX REPLACE "^.*=" "" allowed "${rule}")
          break()
        endif()
      endforeach()
      string(REPLACE "," ";" allowed "${allowed}")
      if(allowed STREQUAL "")
        string(APPEND failures "${shown} (layer ${layer}) includes <${header}>, which no layer may include: "
          "give it a rule in cmake/CheckLayerIncludes.cmake\n")
      elseif(NOT "*" IN_LIST allowed AND NOT "${layer}" IN_LIST allowed)
        list(JOIN allowed ", " owners)
        string(APPEND failures "${shown} (layer ${layer}) includes <${header}>, which only ${owners} may include\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every layer includes only itself, the layers it links and the headers its rules allow: ${LAYERS}")
