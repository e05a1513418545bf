# A user's script with two libraries of the sample character in one scene and
# combiners over them: built with velmora bank, listed, and played through
# the combiner. Each step is a fresh process that loads the scene file.
#   -DVELMORA=<tool> -DSAMPLE=<examples/sample> -DWORK=<scratch folder>
include(${CMAKE_CURRENT_LIST_DIR}/script.cmake)

start_work()

# ---- two libraries in one scene
velmora(0 bank new scene.vsc --reference character.x --name Hero)
velmora(0 bank add scene.vsc walk.x wave.x)
velmora(0 bank group scene.vsc walk 0 --loop)
velmora(0 bank group scene.vsc wave 0)
velmora(0 bank new scene.vsc --reference character.x --name Villain --append)
expect("${out}" "^added to scene.vsc: library 'Villain', reference set character.x \\(22 bones\\)\n$")
velmora(0 bank add scene.vsc idle.x wave.x --library Villain)
velmora(0 bank mask scene.vsc Upper --subtree Spine --library Villain)
velmora(0 bank group scene.vsc idle 0 --loop --library Villain)
velmora(0 bank group scene.vsc wave Upper --priority 5 --library Villain)
velmora(0 bank remove scene.vsc group 1 --library Hero)

file(SHA256 ${WORK}/scene.vsc _before)
velmora(1 bank new scene.vsc --reference character.x --name Hero --append)
expect("${err}" "scene.vsc: the scene already holds a library named 'Hero'; choose another name")
velmora(1 bank new missing.vsc --reference character.x --name Other --append)
expect("${err}" "missing.vsc: No such file or directory; --append adds a library to an existing scene")
velmora(2 bank new scene.vsc --reference character.x --name Other --append --force)
expect("${err}" "--force excludes --append")
file(SHA256 ${WORK}/scene.vsc _after)
expect("${_after}" "^${_before}$")

# ---- combiners, by library name and in order; one may hold another
velmora(0 bank combine scene.vsc Both Villain Hero)
expect("${out}" "^combiner 'Both': 4 groups from 'Villain' \\(groups 0 to 1\\), 'Hero' \\(groups 2 to 3\\)\n$")
file(SHA256 ${WORK}/scene.vsc _before)
velmora(1 bank combine scene.vsc Both Hero)
expect("${err}" "the scene already holds a combiner named 'Both'; choose another name")
velmora(1 bank combine scene.vsc Some Hero Nobody)
expect("${err}" "scene.vsc: no library named 'Nobody'; the scene holds 'Hero', 'Villain', 'Both'")
velmora(2 bank combine scene.vsc Lonely)
expect("${err}" "LIBRARY is required")
file(SHA256 ${WORK}/scene.vsc _after)
expect("${_after}" "^${_before}$")
velmora(0 bank combine scene.vsc All Both Hero)
expect("${out}" "^combiner 'All': 6 groups from 'Both' \\(groups 0 to 3\\), 'Hero' \\(groups 4 to 5\\)\n$")

velmora(1 bank add scene.vsc walk.x --library Both)
expect("${err}" "scene.vsc: 'Both' is a combiner: it holds no motions, masks or groups of its own")

# ---- listing: a combiner alone, and every combiner after a library
velmora(0 bank list scene.vsc --library Both)
expect("${out}" "^in scene.vsc\n\ncombiner 'Both': 2 positions, 4 groups\n")
expect("${out}" "position +library +kind +groups +combined\n0 +Villain +library +2 +0 to 1\n1 +Hero +library +2 +2 to 3\n")
expect("${out}" "index +library +group +motion +mask +loop +priority\n0 +Villain +0 +0 [^\n]*idle.x +0 Main Motion +yes +0\n1 +Villain +1 +1 [^\n]*wave.x +1 Upper +no +5\n2 +Hero +0 +0 [^\n]*walk.x +0 Main Motion +yes +0\n3 +Hero +1 +\\(empty\\)\n$")
velmora(0 bank list scene.vsc --library All --json)
expect_json("${out}" combiner/name All  combiner/libraries/0/name Both  combiner/libraries/0/kind combiner
  combiner/libraries/1/first 4  combiner/groups/1/priority 5  combiner/groups/1/mask_name Upper  combiner/groups/3 null
  combiner/groups/4/library Hero  combiner/groups/4/group 0  combiner/groups/5 null)
velmora(0 bank list scene.vsc --library Hero)
expect("${out}" "\n\ncombiner 'Both': 2 positions, 4 groups\n.*\n\ncombiner 'All': 2 positions, 6 groups\n")
velmora(0 bank list scene.vsc --library Hero --json)
expect_json("${out}" library Hero  groups/1 null  combiners/0/name Both  combiners/1/name All
  combiners/0/groups/2/motion_name ${WORK}/walk.x)

# ---- playing through a combiner poses the character as its library does
file(WRITE ${WORK}/combined.txt "0 play 2\n0.5 goto 2 10\n")
velmora(0 play scene.vsc combined.txt --library Both --frames 40 --out combined.csv --quiet)
file(WRITE ${WORK}/direct.txt "0 play 0\n0.5 goto 0 10\n")
velmora(0 play scene.vsc direct.txt --library Hero --frames 40 --out direct.csv --quiet)
file(SHA256 ${WORK}/combined.csv _combined)
file(SHA256 ${WORK}/direct.csv _direct)
expect("${_combined}" "^${_direct}$")
# Through a combiner in a combiner: the wave of the second library over its idle.
file(WRITE ${WORK}/nested.txt "0 play 0\n0.2 add 1\n")
velmora(0 play scene.vsc nested.txt --library All --frames 40 --out nested.csv --quiet)
velmora(0 play scene.vsc nested.txt --library Villain --frames 40 --out villain.csv --quiet)
file(SHA256 ${WORK}/nested.csv _nested)
file(SHA256 ${WORK}/villain.csv _villain)
expect("${_nested}" "^${_villain}$")
