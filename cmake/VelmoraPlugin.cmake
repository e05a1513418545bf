# velmora_add_plugin(<target> GUID <type GUID> SOURCES ... [LIBS ...])
# Builds a channel plug-in as <GUID>.so (canonical upper-case GUID) into the
# build tree's plug-in folder (VELMORA_PLUGIN_BUILD_DIR), and installs it
# under VELMORA_PLUGIN_INSTALL_DIR (lib/velmora/plugins).
#
# velmora_add_linkable_plugin(...) takes the same arguments for a plug-in that
# other plug-ins link against: a SHARED library whose soname is its file
# name, so that dependants record it by that name.
#
# velmora_read_guid(<variable> <header> <constant>) reads the GUID of a line
# `inline constexpr GUID <constant> = velmora::MakeGuid("<GUID>");` from a
# header: a plug-in's type GUID is written once, in its code, and the build
# names the file after it.
#
# This file is installed with the CMake package (find_package(Velmora)), so
# plug-ins can be built outside this tree against an installed Velmora.
function(velmora_read_guid var header constant)
  file(STRINGS "${header}" _lines REGEX "[ \t]${constant} = velmora::MakeGuid\\(\"")
  string(REGEX MATCH "MakeGuid\\(\"([0-9A-Fa-f-]+)\"\\)" _found "${_lines}")
  list(LENGTH _lines _count)
  if(NOT _count EQUAL 1 OR NOT _found)
    message(FATAL_ERROR "${header}: expected one line defining ${constant} with velmora::MakeGuid(\"<GUID>\")")
  endif()
  set(${var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
endfunction()

function(_velmora_plugin kind target)
  cmake_parse_arguments(P "" "GUID" "SOURCES;LIBS" ${ARGN})
  string(TOUPPER "${P_GUID}" guid)
  add_library(${target} ${kind} ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${guid}" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${VELMORA_PLUGIN_BUILD_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "$ORIGIN:$ORIGIN/../..")
  target_link_options(${target} PRIVATE ${VELMORA_NO_UNDEFINED})
  if(kind STREQUAL "SHARED")
    target_link_options(${target} PRIVATE LINKER:-soname,${guid}.so)
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION ${VELMORA_PLUGIN_INSTALL_DIR} COMPONENT runtime)
endfunction()

function(velmora_add_plugin target)
  _velmora_plugin(MODULE ${target} ${ARGN})
endfunction()

function(velmora_add_linkable_plugin target)
  _velmora_plugin(SHARED ${target} ${ARGN})
endfunction()
