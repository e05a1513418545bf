# Installation of libvelmora and its headers; the CMake package lets outside
# programs use find_package(Velmora).
install(TARGETS velmora EXPORT VelmoraTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/host/channel ${PROJECT_SOURCE_DIR}/host/engine
                  ${PROJECT_SOURCE_DIR}/host/stream ${PROJECT_SOURCE_DIR}/host/scene
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora/host
  FILES_MATCHING PATTERN "*.h" PATTERN "*_impl.h" EXCLUDE)
