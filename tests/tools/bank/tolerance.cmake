# Motions kept compressed within a tolerance, as a user works with them:
# added with --tolerance, reported by add, list and check, kept by the
# scene through loads, saves and reloads; info and convert with a
# tolerance; texts that are no tolerance refused with exit 2 and the scene
# left as it was, byte for byte.
#   -DVELMORA=<tool> -DSAMPLE=<examples/sample> -DWORK=<scratch folder>

include(${CMAKE_CURRENT_LIST_DIR}/script.cmake)

start_work()
velmora(0 bank new hero.vsc --reference character.x)
velmora(0 bank add hero.vsc walk.x)
expect("${out}" "^index +motion +frames +fits\n0 +walk.x +30 +yes\n$")

# ---- texts that are no tolerance: exit 2, the reason, nothing written
file(SHA256 ${WORK}/hero.vsc _before)
foreach(_case "0.1|needs its unit" "abc|not a length" "-1mm|positive length" "0mm|positive length"
              "1km|unknown unit 'km'" "nanm|positive length" "infmm|positive length" "1e999m|not a length")
  string(REPLACE "|" ";" _case "${_case}")
  list(GET _case 0 _text)
  list(GET _case 1 _why)
  velmora(2 bank add hero.vsc wave.x --tolerance ${_text})
  expect("${err}" "--tolerance '${_text}': [^\n]*${_why}")
  file(SHA256 ${WORK}/hero.vsc _after)
  expect("${_after}" "^${_before}$")
endforeach()
velmora(2 bank add hero.vsc wave.x --units cm)
expect("${err}" "--units requires --tolerance")

# ---- added compressed: the add reports it, list and its JSON keep it
velmora(0 bank add hero.vsc wave.x idle.x --tolerance 0.1mm)
expect("${out}" "\n\nindex +motion +tolerance +bytes before +bytes after +per bone and frame +largest error +99th percentile\n1 +wave.x +0.1mm +[0-9]+ +[0-9]+ +[0-9.]+ -> [0-9.]+ +0.0[0-9]*mm +0.0[0-9]*mm\n2 +idle.x +0.1mm ")
velmora(0 bank list hero.vsc)
expect("${out}" "\ncompressed: 2 motions\nindex +name +tolerance[^\n]*\n1 +wave.x +0.1mm [^\n]*\n2 +idle.x +0.1mm ")
set(_listed "${out}")
velmora(0 bank list hero.vsc --json)
expect_json("${out}" motions/1/compression/compressed ON  motions/1/compression/unit mm
  motions/1/compression/bones 22)
# A motion kept as read has no such field: the listing is as it always was.
string(JSON _none ERROR_VARIABLE _absent GET "${out}" motions 0 compression)
expect("${_absent}" "not found")
# Numbers as numbers: CMake reads them back with 17 digits.
function(expect_number doc want)
  string(JSON _got GET "${doc}" ${ARGN})
  if(NOT _got EQUAL want)
    message(FATAL_ERROR "JSON ${ARGN}: got ${_got}, expected ${want}")
  endif()
endfunction()
expect_number("${out}" 0.1 motions 1 compression tolerance)
expect_number("${out}" 30 motions 1 compression point_distance)
foreach(_motion 1 2)
  string(JSON _max GET "${out}" motions ${_motion} compression max_error)
  string(JSON _p99 GET "${out}" motions ${_motion} compression p99_error)
  string(JSON _bytes GET "${out}" motions ${_motion} compression bytes_before)
  string(JSON _after GET "${out}" motions ${_motion} compression bytes_after)
  if(NOT (_max GREATER 0 AND _max LESS_EQUAL 0.1 AND _p99 LESS_EQUAL _max AND _after LESS _bytes))
    message(FATAL_ERROR "motion ${_motion}: largest error ${_max}, 99th percentile ${_p99}, bytes ${_bytes} -> ${_after}")
  endif()
endforeach()

# ---- the scene keeps it: an edit saves the scene, the load packs the kept
# keys again with no new error, and the report is the same
velmora(0 bank group hero.vsc wave)
velmora(0 bank list hero.vsc)
string(REGEX MATCH "\ncompressed:[^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\n" _kept "${out}")
string(REGEX MATCH "\ncompressed:[^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\n" _first "${_listed}")
expect("${_kept}" "^${_first}$")
# It plays.
file(WRITE ${WORK}/wave.timeline "0 play wave\n")
velmora(0 play hero.vsc wave.timeline --frames 3 --out wave.csv --quiet)

# ---- a reload reads the file again and compresses it within the kept tolerance
velmora(0 bank reload hero.vsc idle)
velmora(0 bank list hero.vsc --json)
expect_json("${out}" motions/2/compression/compressed ON)
expect_number("${out}" 0.1 motions 2 compression tolerance)

# ---- check with a tolerance: what each motion would take
velmora(0 --no bank check character.x walk.x wave.x --tolerance 0.01cm)
expect("${out}" "\ncompressed within 0.01cm:\nmotion +tolerance +bytes before[^\n]*\nwalk.x +0.01cm +[0-9]+ +[0-9]+ [^\n]*cm +[0-9.e-]+cm\nwave.x +0.01cm ")

# ---- info: the file's units (X: metres), sizes and errors in the user's unit
velmora(0 info walk.x --tolerance 1e-4m)
expect("${out}" "\ncompressed within 1e-4m \\(the file's lengths taken as m\\):\nanimation +tolerance[^\n]*\nWalk +0.0001m +")
velmora(0 info walk.x --tolerance 0.1mm --units cm --json)
expect_json("${out}" compression/file_units cm  compression/animations/0/animation Walk
  compression/animations/0/unit mm)
expect_number("${out}" 30 compression animations 0 point_distance)
velmora(0 info walk.x)
string(REGEX MATCH "\nWalk +1.2 +([0-9]+) +25\n" _row "${out}")
set(_keys "${CMAKE_MATCH_1}")
expect("${_keys}" "^[0-9]+$")

# ---- convert: the written file holds the keys the compressed motion plays
velmora(0 convert walk.x small.x --tolerance 1mm)
expect("${out}" "^Walk: compressed within 1mm, ${_keys} keys to [0-9]+, largest error 0[.0-9]*mm, 99th percentile [.0-9]+mm\nwrote small.x ")
velmora(0 info small.x)
string(REGEX MATCH "\nWalk +1.2 +([0-9]+) +25\n" _row "${out}")
if(NOT CMAKE_MATCH_1 GREATER 0 OR NOT CMAKE_MATCH_1 LESS _keys)
  message(FATAL_ERROR "small.x holds ${CMAKE_MATCH_1} keys, walk.x ${_keys}")
endif()
velmora(2 convert walk.x never.x --tolerance 1)
if(EXISTS ${WORK}/never.x)
  message(FATAL_ERROR "a refused convert wrote never.x")
endif()
