# Helpers of the scripts that run velmora as a user's script does.
#   -DVELMORA=<tool> -DSAMPLE=<examples/sample> -DWORK=<scratch folder, the working directory>

# An empty WORK with the sample character and its motions in it.
function(start_work)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  foreach(_x character walk wave idle)
    file(COPY ${SAMPLE}/${_x}.x DESTINATION ${WORK})
  endforeach()
endfunction()

# Runs the tool; fails unless it exits with `exit`. Leaves out / err.
function(velmora exit)
  cmake_parse_arguments(R "" "INPUT" "" ${ARGN})
  set(_input)
  if(R_INPUT)
    set(_input INPUT_FILE ${R_INPUT})
  endif()
  execute_process(COMMAND ${VELMORA} ${R_UNPARSED_ARGUMENTS} ${_input} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${exit}")
    message(FATAL_ERROR "velmora ${R_UNPARSED_ARGUMENTS}: exit ${rc}, expected ${exit}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

function(expect text regex)
  if(NOT "${text}" MATCHES "${regex}")
    message(FATAL_ERROR "expected ${regex} in:\n${text}")
  endif()
endfunction()

# Checks fields of a JSON document: pairs of (path, expected value); a path
# is a list of keys and indices separated by '/'; null checks the type.
function(expect_json doc)
  set(_args ${ARGN})
  list(LENGTH _args _n)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET _args ${_i} _path)
    list(GET _args ${_j} _want)
    string(REPLACE "/" ";" _keys "${_path}")
    if(_want STREQUAL "null")
      string(JSON _got ERROR_VARIABLE _error TYPE "${doc}" ${_keys})
      string(TOLOWER "${_got}" _got)
    else()
      string(JSON _got ERROR_VARIABLE _error GET "${doc}" ${_keys})
    endif()
    if(_error OR NOT "${_got}" STREQUAL "${_want}")
      message(FATAL_ERROR "JSON ${_path}: got '${_got}' ${_error}, expected '${_want}'")
    endif()
  endforeach()
endfunction()
