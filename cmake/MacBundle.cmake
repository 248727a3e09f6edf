# The desktop program as the application bundle Quorvel.app (macOS only): Info.plist from its template
# with the version of CHANGELOG.md, the icon, and the headless agent and the image decoder in
# Contents/MacOS beside the program, where each finds the others as companions. scripts/package-macos
# signs the bundle and puts it on a disk image.
include(${CMAKE_CURRENT_LIST_DIR}/ChangelogVersion.cmake)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/CHANGELOG.md)
quorvel_changelog_version(${CMAKE_SOURCE_DIR}/CHANGELOG.md QUORVEL_BUNDLE_VERSION)
if(NOT QUORVEL_BUNDLE_VERSION STREQUAL PROJECT_VERSION)
  # The About window and the API report the project's version; the system reads the bundle's.
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${QUORVEL_BUNDLE_VERSION}, but the project's "
    "version is ${PROJECT_VERSION}: give both the same version")
endif()
set(QUORVEL_BUNDLE_IDENTIFIER "com.brundell.quorvel")
set(QUORVEL_BUNDLE_NAME "Quorvel")
set(QUORVEL_MINIMUM_MACOS "13.0")

# Filled in here, so that the template needs nothing but these variables; CMake copies the result into
# the bundle.
configure_file(${CMAKE_SOURCE_DIR}/apps/desktop/Info.plist.in ${CMAKE_BINARY_DIR}/generated/Info.plist @ONLY)

set(QUORVEL_BUNDLE_ICON ${CMAKE_SOURCE_DIR}/apps/desktop/Quorvel.icns)
target_sources(quorvel-desktop PRIVATE ${QUORVEL_BUNDLE_ICON})
set_source_files_properties(${QUORVEL_BUNDLE_ICON} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
# The bundle's name is the one the older-copy search and the login item know it by.
set_target_properties(quorvel-desktop PROPERTIES
  MACOSX_BUNDLE ON
  OUTPUT_NAME ${QUORVEL_BUNDLE_NAME}
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_BINARY_DIR}/generated/Info.plist)

set(QUORVEL_BUNDLE_COMPANIONS quorvel-agent)
if(TARGET quorvel-decoder)
  list(APPEND QUORVEL_BUNDLE_COMPANIONS quorvel-decoder)
endif()
# A developer's bundle runs the demo as it is (Quorvel.app/Contents/MacOS/Quorvel --demo): the demo-home tool
# and the Messages simulator travel inside it. The disk image's bundle (scripts/package-macos) carries
# neither: no user's app should hold a stand-in for Messages.
option(QUORVEL_BUNDLE_DEMO "Put the demo's tools into Quorvel.app" ON)
if(QUORVEL_BUNDLE_DEMO AND TARGET demo-home AND TARGET messages-sim)
  list(APPEND QUORVEL_BUNDLE_COMPANIONS demo-home messages-sim)
endif()
foreach(companion ${QUORVEL_BUNDLE_COMPANIONS})
  add_dependencies(quorvel-desktop ${companion})
  add_custom_command(TARGET quorvel-desktop POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${companion}>
      $<TARGET_BUNDLE_CONTENT_DIR:quorvel-desktop>/MacOS/$<TARGET_FILE_NAME:${companion}>
    COMMENT "Putting ${companion} into ${QUORVEL_BUNDLE_NAME}.app")
endforeach()
