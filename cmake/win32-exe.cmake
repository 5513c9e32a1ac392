# What makes yarvo.exe a Windows program: the icon made from ui/logo.png, the
# manifest and version in one resource, and the GUI subsystem, so no console
# window opens beside the tray (the Wine tests read the log, not stdout).
# Included by src/main/CMakeLists.txt once the yarvo target exists.
find_program(YARVO_CONVERT convert REQUIRED)
set(YARVO_ICO ${CMAKE_BINARY_DIR}/yarvo.ico)
add_custom_command(
  OUTPUT ${YARVO_ICO}
  COMMAND ${YARVO_CONVERT} ${PROJECT_SOURCE_DIR}/ui/logo.png -background none -define icon:auto-resize=96,48,32,24,16
          ${YARVO_ICO}
  DEPENDS ${PROJECT_SOURCE_DIR}/ui/logo.png
  COMMENT "Making the icon from ui/logo.png"
  VERBATIM)
set(YARVO_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(YARVO_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(YARVO_MANIFEST ${CMAKE_BINARY_DIR}/yarvo.manifest)
configure_file(${PROJECT_SOURCE_DIR}/cmake/yarvo.manifest ${YARVO_MANIFEST} @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/yarvo.rc.in ${CMAKE_BINARY_DIR}/yarvo.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/yarvo.rc PROPERTIES OBJECT_DEPENDS "${YARVO_ICO};${YARVO_MANIFEST}")
# Test programs that load the icon from their own module take the resource too.
function(yarvo_add_win_resources target)
  target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/yarvo.rc ${YARVO_ICO})
endfunction()
yarvo_add_win_resources(yarvo)
if(NOT YARVO_CONSOLE)
  target_link_options(yarvo PRIVATE -mwindows)
endif()
