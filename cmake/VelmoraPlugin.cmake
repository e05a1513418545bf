# velmora_add_plugin(<target> GUID <type GUID> SOURCES ... [LIBS ...])
# Builds a channel plug-in as <GUID>.so (canonical upper-case GUID) into the
# build tree's plug-in folder, and installs it under lib/velmora/plugins.
function(velmora_add_plugin target)
  cmake_parse_arguments(P "" "GUID" "SOURCES;LIBS" ${ARGN})
  string(TOUPPER "${P_GUID}" guid)
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${guid}" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${VELMORA_PLUGIN_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "$ORIGIN:$ORIGIN/../..")
  target_link_options(${target} PRIVATE ${VELMORA_NO_UNDEFINED})
  install(TARGETS ${target} LIBRARY DESTINATION ${VELMORA_PLUGIN_INSTALL_DIR} COMPONENT runtime)
endfunction()

# A plug-in that other plug-ins link against must be a SHARED library with a
# soname equal to its file name, so that dependants record it by that name.
function(velmora_add_linkable_plugin target)
  cmake_parse_arguments(P "" "GUID" "SOURCES;LIBS" ${ARGN})
  string(TOUPPER "${P_GUID}" guid)
  add_library(${target} SHARED ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${guid}" SUFFIX ".so" NO_SONAME OFF
    LIBRARY_OUTPUT_DIRECTORY ${VELMORA_PLUGIN_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "$ORIGIN:$ORIGIN/../..")
  target_link_options(${target} PRIVATE ${VELMORA_NO_UNDEFINED} LINKER:-soname,${guid}.so)
  install(TARGETS ${target} LIBRARY DESTINATION ${VELMORA_PLUGIN_INSTALL_DIR} COMPONENT runtime)
endfunction()
