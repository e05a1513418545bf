# velmora_add_seed_corpus(<fuzzer> <generator source> [ARG...]): builds the
# generator and runs it into <build>/seeds, the fuzzer's seed corpus (the
# folder first, then ARG...).
function(velmora_add_seed_corpus fuzzer source)
  add_executable(${fuzzer}_seeds ${source})
  target_link_libraries(${fuzzer}_seeds PRIVATE velmora)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/seeds)
  add_custom_command(OUTPUT ${corpus}/.done
    COMMAND ${CMAKE_COMMAND} -E make_directory ${corpus}
    COMMAND ${fuzzer}_seeds ${corpus} ${ARGN}
    COMMAND ${CMAKE_COMMAND} -E touch ${corpus}/.done
    # The engine loads the built-in channel types' libraries when it starts.
    DEPENDS ${fuzzer}_seeds velmora-dx8 velmora-ximport
    COMMENT "Writing the seed corpus of ${fuzzer}")
  add_custom_target(${fuzzer}_corpus ALL DEPENDS ${corpus}/.done)
endfunction()
