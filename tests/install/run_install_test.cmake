# cmake -P script: install; build the outside plug-in against the installed
# package and install it into the same prefix; configure the consumer, build
# it, run it.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${WORK} ${PLUGIN_WORK})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
if(NOT EXISTS ${PREFIX}/lib/cmake/Velmora/VelmoraConfig.cmake)
  message(FATAL_ERROR "no VelmoraConfig.cmake under ${PREFIX}/lib/cmake/Velmora")
endif()
run("configuring the outside plug-in" ${CMAKE_COMMAND} -S ${PLUGIN_SOURCE} -B ${PLUGIN_WORK} -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_INSTALL_PREFIX=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_SHARED_LINKER_FLAGS=${LINK_FLAGS}"
  "-DCMAKE_MODULE_LINKER_FLAGS=${LINK_FLAGS}")
run("building the outside plug-in" ${CMAKE_COMMAND} --build ${PLUGIN_WORK})
run("installing the outside plug-in" ${CMAKE_COMMAND} --install ${PLUGIN_WORK})
run("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK})
# The installed libraries do not search the build tree's plug-in folder.
file(GLOB _installed ${PREFIX}/lib/*.so* ${PREFIX}/lib/velmora/plugins/*.so)
foreach(_file IN LISTS _installed)
  file(STRINGS ${_file} _build_paths REGEX "${PLUGIN_BUILD_DIR}")
  if(_build_paths)
    message(FATAL_ERROR "${_file} names the build tree's plug-in folder: ${_build_paths}")
  endif()
endforeach()
# Only the installed plug-in folder: nothing from the build tree.
set(ENV{VELMORA_PLUGIN_PATH} "")
run("running the consumer" ${WORK}/velmora-consumer ${SAMPLE})
message("${last_output}")
