# glTF files wherever X files are taken, as a user's script: the demo's .glb
# as reference set and motion, animations chosen by name (FILE#NAME and
# --animation, for X files too), changes seen by the file's time, the
# animations listed by check, and the errors.
#   -DVELMORA=<tool> -DSAMPLE=<examples/sample> -DWORK=<scratch folder>

include(${CMAKE_CURRENT_LIST_DIR}/script.cmake)

start_work()
velmora(0 demo --quiet --out d --sample ${SAMPLE})

# ---- a .glb as the reference set and as motions
velmora(0 bank new hero.vsc --reference d/demo.glb)
expect("${out}" "created hero.vsc: library 'Kinebank', reference set d/demo.glb \\(22 bones\\)")
velmora(0 bank add hero.vsc d/demo.glb "walk.x#Walk")
expect("${out}" "0 +d/demo.glb +174 +yes\n1 +walk.x#Walk +30 +yes\n")
velmora(0 bank add hero.vsc wave.x --animation Wave)
expect("${out}" "2 +wave.x#Wave +50 +yes\n")
velmora(0 bank link hero.vsc "d/demo.glb#playback")
expect("${out}" "linked d/demo.glb#playback at \"Motion Sets\" position 0")

# Each command reads the scene again: the paths, choice included, are kept.
velmora(0 bank list hero.vsc --json)
expect_json("${out}" motions/0/file ${WORK}/d/demo.glb  motions/0/file_state current  motions/0/frames 174.0
  motions/1/file "${WORK}/walk.x#Walk"  motions/1/file_state current
  motions/2/file "${WORK}/wave.x#Wave"  motions/3/kind link)

# ---- a changed file is read again, by its time
file(TOUCH ${WORK}/d/demo.glb)
file(TOUCH ${WORK}/walk.x)
velmora(0 bank list hero.vsc --json)
expect_json("${out}" motions/0/file_state newer  motions/1/file_state newer  motions/2/file_state current)
velmora(0 bank update hero.vsc)
expect("${out}" "^motion 0 '[^']*demo.glb' reloaded from [^\n]*demo.glb \\(174 frames\\)\nmotion 1 '[^']*walk.x#Walk' reloaded")
velmora(0 bank reload hero.vsc 0 "walk.x#Walk")
expect("${out}" "^motion 0 [^\n]*reloaded from walk.x#Walk \\(30 frames\\)")
velmora(0 bank list hero.vsc --json)
expect_json("${out}" motions/0/file "${WORK}/walk.x#Walk"  motions/0/file_state current)

# ---- check lists every file's animations, the one taken and how each was read
velmora(0 bank check character.x d/demo.glb "walk.x#Walk")
expect("${out}" "2 of 2 motions fit\n\nfile +animations +read as\ncharacter.x +'Idle' \\(taken\\) +X file \\(text, 32-bit floats\\); units: as in the file\ndemo.glb +'playback' \\(taken\\), 'walk', 'wave', 'idle', 'lean' +glTF 2.0 \\(binary\\); units: metres; mirrored z: right-handed to left-handed\nwalk.x#Walk +'Walk' \\(taken\\) +X file \\(text")

# ---- errors: an unknown animation, a pose of other bones, a skeleton that differs
velmora(1 bank add hero.vsc "d/demo.glb#Run")
expect("${err}" "demo.glb: no animation named 'Run'; the file holds 'playback'")
velmora(1 bank add hero.vsc walk.x --animation Run)
expect("${err}" "walk.x: no animation named 'Run'; the file holds 'Walk'")
file(WRITE ${WORK}/still.gltf
  "{\"asset\":{\"version\":\"2.0\"},\"nodes\":[{\"name\":\"Character\"}],\"skins\":[{\"joints\":[0]}]}")
# A skeleton without animation makes a pose motion; this one has too few bones.
velmora(2 bank add hero.vsc still.gltf)
expect("${err}" "New set count 1\n.*still.gltf: the motion has 1 bone, the reference set 22 bones\n")
velmora(2 --no bank check still.gltf walk.x)
expect("${out}" "warning: Reference set count 1\n[^\n]*warning: New set count 22")
file(WRITE ${WORK}/noskin.gltf "{\"asset\":{\"version\":\"2.0\"},\"nodes\":[{\"name\":\"Character\"}]}")
velmora(1 bank new bad.vsc --reference noskin.gltf)
expect("${err}" "noskin.gltf: cannot be used as the reference set: [^\n]*noskin.gltf: the file has no skin")

# ---- records: loading and saving again changes no byte, with or without a choice
velmora(0 bank new plain.vsc --reference character.x)
velmora(0 bank add plain.vsc walk.x wave.x)
foreach(_scene plain.vsc hero.vsc)
  file(SHA256 ${WORK}/${_scene} _before)
  velmora(0 bank loop ${_scene} 1 --clear)  # already clear: the same library, saved again
  file(SHA256 ${WORK}/${_scene} _after)
  expect("${_after}" "^${_before}$")
endforeach()
