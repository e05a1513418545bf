# The blender plug-in reaches libraries through its child link and virtual
# calls only: it must not depend on the Kinebank plug-in file (no NEEDED
# entry) nor need any symbol of the library or its held classes, and it
# exports its entry points.
function(read_tool out)
  execute_process(COMMAND ${ARGN} ${PLUGIN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR text STREQUAL "")
    message(FATAL_ERROR "${ARGN} read nothing from ${PLUGIN}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_tool(dynamic readelf -d)
if(NOT dynamic MATCHES "NEEDED")
  message(FATAL_ERROR "no NEEDED entries in ${PLUGIN}:\n${dynamic}")
endif()
if(dynamic MATCHES "6E2A9C41-3B7D-4F58-9D12-A47C0E5B83F6")
  message(FATAL_ERROR "the plug-in depends on the Kinebank file:\n${dynamic}")
endif()

set(held "Zyn_Kinebank|Zyn_Kinefuse|MotionSet|FileMotionSet|LinkMotionSet|SubsetMotionSet|DummySet|MotionDummyGroup|ReferenceSet")
read_tool(undefined nm -D --undefined-only -C)
string(REPLACE "\n" ";" lines "${undefined}")
foreach(line IN LISTS lines)
  if(line MATCHES "(^|[^A-Za-z_])(${held})::" OR line MATCHES " for (${held})$"
     OR line MATCHES "ImportMotionFromXFile|CreateReferenceSetFromXFile")
    message(FATAL_ERROR "the plug-in needs a symbol of the library: ${line}")
  endif()
endforeach()

read_tool(defined nm -D --defined-only -C)
if(NOT defined MATCHES "T GetType\n" OR NOT defined MATCHES "T InitDLL\n"
   OR NOT defined MATCHES "vtable for Zyn_Kinemixer\n" OR NOT defined MATCHES "vtable for MotionInstruction\n")
  message(FATAL_ERROR "entry points or classes not exported:\n${defined}")
endif()
message(STATUS "${PLUGIN} needs nothing of the library")
