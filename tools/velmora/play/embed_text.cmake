# cmake -DINPUT=FILE -DOUTPUT=HEADER -DNAME=kName -DNAMESPACE=ns -P embed_text.cmake
#
# Writes HEADER with the bytes of FILE as `inline constexpr
# std::string_view NAME` in namespace NAMESPACE, every byte a hex escape:
# nothing the file holds can end the literal early, and the text is built
# in exactly as the file holds it.
foreach(_var INPUT OUTPUT NAME NAMESPACE)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "embed_text.cmake: ${_var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _digits)
math(EXPR _bytes "${_digits} / 2")
# 32 bytes a line.
set(_lines "")
set(_at 0)
while(_at LESS _digits)
  string(SUBSTRING "${_hex}" ${_at} 64 _chunk)
  string(REGEX REPLACE "(..)" "\\\\x\\1" _chunk "${_chunk}")
  string(APPEND _lines "    \"${_chunk}\"\n")
  math(EXPR _at "${_at} + 64")
endwhile()

get_filename_component(_source "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
     "// Generated from ${_source} at build time; do not edit.\n#pragma once\n\n#include <string_view>\n\n"
     "namespace ${NAMESPACE} {\n\n"
     "inline constexpr std::string_view ${NAME}{\n${_lines}    \"\", ${_bytes}};\n\n"
     "}  // namespace ${NAMESPACE}\n")
