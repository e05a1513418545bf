# Installation of libvelmora and its headers; the CMake package lets outside
# programs use find_package(Velmora).
install(TARGETS velmora EXPORT VelmoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/channel ${PROJECT_SOURCE_DIR}/host/engine
                  ${PROJECT_SOURCE_DIR}/host/stream ${PROJECT_SOURCE_DIR}/host/scene
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora/host
  FILES_MATCHING PATTERN "*.h" PATTERN "*_impl.h" EXCLUDE PATTERN "atomic_file.h" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/host/export.h ${PROJECT_SOURCE_DIR}/host/status.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora/host)

# Installed targets carry the names of their in-tree aliases: Velmora::velmora,
# Velmora::d3dx, Velmora::dx8, Velmora::xfile, Velmora::ximport.
foreach(_lib d3dx dx8 xfile ximport)
  set_target_properties(velmora-${_lib} PROPERTIES EXPORT_NAME ${_lib})
endforeach()

include(CMakePackageConfigHelpers)
set(VELMORA_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Velmora)
install(EXPORT VelmoraTargets NAMESPACE Velmora:: FILE VelmoraTargets.cmake
  DESTINATION ${VELMORA_CMAKE_INSTALL_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VelmoraConfig.cmake.in
  ${PROJECT_BINARY_DIR}/VelmoraConfig.cmake
  INSTALL_DESTINATION ${VELMORA_CMAKE_INSTALL_DIR}
  PATH_VARS VELMORA_PLUGIN_INSTALL_DIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VelmoraConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VelmoraConfig.cmake ${PROJECT_BINARY_DIR}/VelmoraConfigVersion.cmake
  ${PROJECT_SOURCE_DIR}/cmake/VelmoraPlugin.cmake
  DESTINATION ${VELMORA_CMAKE_INSTALL_DIR} COMPONENT development)
