# The plug-in exports its two entry points and the whole library class, and
# nothing else of its own (no held-object or helper symbols).
execute_process(COMMAND nm -D --defined-only -C ${PLUGIN}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")

foreach(required "T GetType$" "T InitDLL$" "Zyn_Kinebank::Zyn_Kinebank\\(\\)$"
        "Zyn_Kinebank::~Zyn_Kinebank\\(\\)$" "Zyn_Kinebank::GetMatrixName\\(int\\)$"
        "Zyn_Kinebank::IsValidMatrix\\(int\\)$" "Zyn_Kinebank::Release\\(\\)$"
        "Zyn_Kinebank::GetDummyFromMotionDummyGroup\\(int\\)$"
        "vtable for Zyn_Kinebank$" "typeinfo for Zyn_Kinebank$")
  set(found FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "${required}")
      set(found TRUE)
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "not exported: ${required}\n${symbols}")
  endif()
endforeach()

foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  if(name MATCHES "^(GetType|InitDLL)$" OR name MATCHES "^Zyn_Kinebank::"
     OR name MATCHES "^(vtable|typeinfo|typeinfo name) for Zyn_Kinebank$")
    continue()
  endif()
  # The standard library's unique objects and weak inline functions (such as
  # std::ranges::__cust::iter_move or std::filesystem::path::begin, which an
  # unoptimised build emits instead of inlining) keep the library's default
  # visibility, whatever the plug-in's: none of them is ours.
  if(line MATCHES "^[0-9a-fA-F]* +[uWV] std::")
    continue()
  endif()
  message(FATAL_ERROR "unexpected exported symbol: ${line}")
endforeach()
# The X-file import channel is reached through the engine and its virtual
# operations only: the plug-in needs none of the import library's symbols.
execute_process(COMMAND nm -D --undefined-only -C ${PLUGIN}
  OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${PLUGIN}")
endif()
string(REPLACE "\n" ";" lines "${undefined}")
foreach(line IN LISTS lines)
  if(line MATCHES "XFileImport|velmora::ximport|velmora::xfile")
    message(FATAL_ERROR "the plug-in needs a symbol of the X-file import: ${line}")
  endif()
endforeach()
message(STATUS "exports of ${PLUGIN} are as expected")
