cmake_minimum_required(VERSION 3.25)
# The combiner plug-in records the library plug-in by its file name, takes
# the library class from it, and defines only its entry points and its own
# class's constructor, destructor and overridden operations: every other
# library operation must come from the library plug-in.
execute_process(COMMAND readelf -d ${PLUGIN} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${PLUGIN}")
endif()
string(FIND "${dynamic}" "(NEEDED)             Shared library: [${LIBRARY_PLUGIN}]" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PLUGIN} does not record ${LIBRARY_PLUGIN} as needed:\n${dynamic}")
endif()

function(symbols kind out)
  execute_process(COMMAND nm -D ${kind} -C ${PLUGIN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${PLUGIN}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    if(NOT name STREQUAL "")
      list(APPEND names "${name}")
    endif()
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbols(--defined-only defined)
set(own
  "GetType" "InitDLL"
  "Zyn_Kinefuse::Zyn_Kinefuse()" "Zyn_Kinefuse::~Zyn_Kinefuse()"
  "Zyn_Kinefuse::SaveChannel(OrnFileSaver&)"
  "Zyn_Kinefuse::LoadChannel(OrnFileLoader&, Orn_ChannelGroup*)"
  "Zyn_Kinefuse::Release()"
  "Zyn_Kinefuse::GetMotionDummyGroup(int)"
  "Zyn_Kinefuse::GetMotionDummyGroupCount()"
  "Zyn_Kinefuse::GetReferenceSet()"
  "Zyn_Kinefuse::GetMotionFromMotionDummyGroup(int)"
  "Zyn_Kinefuse::GetDummyFromMotionDummyGroup(int)"
  "vtable for Zyn_Kinefuse" "typeinfo for Zyn_Kinefuse" "typeinfo name for Zyn_Kinefuse")
foreach(name IN LISTS defined)
  if(NOT name IN_LIST own)
    message(FATAL_ERROR "the combiner defines what it does not own: ${name}")
  endif()
endforeach()
foreach(name IN LISTS own)
  if(NOT name IN_LIST defined)
    message(FATAL_ERROR "the combiner does not export: ${name}")
  endif()
endforeach()

# The library class comes from the library plug-in: its constructor,
# destructor and type information, and the operations not overridden.
symbols(--undefined-only undefined)
foreach(name "Zyn_Kinebank::Zyn_Kinebank()" "Zyn_Kinebank::~Zyn_Kinebank()" "typeinfo for Zyn_Kinebank"
        "Zyn_Kinebank::GetMotionCount()" "Zyn_Kinebank::AddNewMotionDummyGroup(int, int)")
  if(NOT name IN_LIST undefined)
    message(FATAL_ERROR "the combiner does not take from the library plug-in: ${name}")
  endif()
endforeach()
message(STATUS "${PLUGIN} binds to ${LIBRARY_PLUGIN} as expected")
