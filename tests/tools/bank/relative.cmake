# A library moved with its files reads the moved files: the scene keeps the
# paths of its motion files and of a retargeted motion's bone map relative
# to its own folder, and every command resolves them against the folder the
# scene is in now.
#   -DVELMORA=<tool> -DSAMPLE=<examples/sample> -DWORK=<scratch folder>

include(${CMAKE_CURRENT_LIST_DIR}/script.cmake)

start_work()
file(MAKE_DIRECTORY ${WORK}/project/scene ${WORK}/project/motions)
file(RENAME ${WORK}/walk.x ${WORK}/project/motions/walk.x)
file(RENAME ${WORK}/wave.x ${WORK}/project/scene/wave.x)
# The walk again, its hips named as another rig names them, and a bone map.
velmora(0 convert project/motions/walk.x project/motions/rig.bvh)
file(READ ${WORK}/project/motions/rig.bvh _bvh)
string(REPLACE "JOINT Hips\n" "JOINT rig:Hips\n" _bvh "${_bvh}")
file(WRITE ${WORK}/project/motions/rig.bvh "${_bvh}")
file(WRITE ${WORK}/project/scene/rig.map "Hips rig:Hips\n")

velmora(0 bank new project/scene/hero.vsc --reference character.x)
velmora(0 bank add project/scene/hero.vsc project/motions/walk.x project/scene/wave.x)
velmora(0 bank add project/scene/hero.vsc project/motions/rig.bvh --retarget --bone-map project/scene/rig.map)
# Without a mask a group takes mask 0, "Main Motion", every bone.
velmora(0 bank group project/scene/hero.vsc walk --loop)
expect("${out}" "^group 0: motion 0 '[^']*walk.x', mask 0 'Main Motion', loop yes, priority 0\n$")

# ---- the whole project moves; nothing of its old place is in the scene
file(RENAME ${WORK}/project ${WORK}/moved)
file(STRINGS ${WORK}/moved/scene/hero.vsc _texts)
string(FIND "${_texts}" "${WORK}" _at)
expect("${_at}" "^-1$")
velmora(0 bank list moved/scene/hero.vsc --json)
expect_json("${out}" motions/0/file ${WORK}/moved/motions/walk.x  motions/0/name ${WORK}/moved/motions/walk.x
  motions/0/file_state current  motions/1/file ${WORK}/moved/scene/wave.x  motions/1/file_state current
  motions/2/file ${WORK}/moved/motions/rig.bvh  motions/2/retarget ${WORK}/moved/scene/rig.map)
velmora(0 bank list moved/scene/hero.vsc)
expect("${out}" "\n1 +file +wave.x +50 +- +wave.x \\(current\\)\n")

# The moved files are the ones read again: a changed one by update, the
# retargeted one with its bone map by reload.
file(TOUCH ${WORK}/moved/motions/walk.x)
velmora(0 bank update moved/scene/hero.vsc)
expect("${out}" "^motion 0 '[^']*walk.x' reloaded from [^\n]*/moved/motions/walk.x \\(30 frames\\)\n$")
velmora(0 bank reload moved/scene/hero.vsc 2)
expect("${out}" "^motion 2 '[^']*rig.bvh' reloaded from [^\n]*/moved/motions/rig.bvh \\(30 frames\\)")

# And it plays from any folder.
file(WRITE ${WORK}/walk.timeline "0 play walk\n")
velmora(0 play moved/scene/hero.vsc walk.timeline --frames 3 --out walk.csv --quiet)
