# The viewer page's script is kept as a JavaScript module (viewer.mjs), where
# JavaScript tools read it, and built into velmora-play as the bytes of a
# generated header, tools/velmora/play/viewer_script.h.
set(_viewer_script ${CMAKE_CURRENT_SOURCE_DIR}/viewer.mjs)
set(_viewer_generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(_viewer_header ${_viewer_generated}/tools/velmora/play/viewer_script.h)
add_custom_command(OUTPUT ${_viewer_header}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${_viewer_script} -DOUTPUT=${_viewer_header} -DNAME=kViewerScript
          -DNAMESPACE=velmora::play -P ${CMAKE_CURRENT_SOURCE_DIR}/embed_text.cmake
  DEPENDS ${_viewer_script} ${CMAKE_CURRENT_SOURCE_DIR}/embed_text.cmake
  COMMENT "Building the viewer's script into velmora-play"
  VERBATIM)
target_sources(velmora-play PRIVATE ${_viewer_header})
target_include_directories(velmora-play PRIVATE ${_viewer_generated})
