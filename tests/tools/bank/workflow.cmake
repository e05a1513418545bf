# A user's script: build the sample character's library with velmora bank,
# look at it, change it, and check that the scene file says what the tool
# said. Each step is a fresh process that loads the scene from the file.
#   -DVELMORA=<tool> -DSAMPLE=<examples/sample> -DFIXTURES=<this folder> -DWORK=<scratch folder>

include(${CMAKE_CURRENT_LIST_DIR}/script.cmake)

start_work()

# ---- build the library
velmora(0 bank new scene.vsc --reference character.x)
expect("${out}" "created scene.vsc: library 'Kinebank', reference set character.x \\(22 bones\\)")
velmora(0 bank add scene.vsc walk.x wave.x idle.x)
expect("${out}" "index +motion +frames +fits\n0 +walk.x +30 +yes\n1 +wave.x +50 +yes\n2 +idle.x +75 +yes\n")
velmora(0 bank mask scene.vsc "Upper Body" --subtree Spine)
expect("${out}" "^mask 1 'Upper Body': 12 of 22 bones on\n$")
velmora(0 bank group scene.vsc wave "Upper Body" --priority 5)
expect("${out}" "^group 0: motion 1 '[^']*wave.x', mask 1 'Upper Body', loop no, priority 5\n$")
velmora(0 bank group scene.vsc walk.x 0 --loop)
expect("${out}" "^group 1: motion 0 [^\n]*, mask 0 'Main Motion', loop yes, priority 0\n$")
velmora(0 bank loop scene.vsc 0 0 30)

# ---- look at it
velmora(0 bank list scene.vsc)
expect("${out}" "reference set: 22 bones\nindex +bone +parent\n0 +Character +-\n1 +Hips +Character\n2 +Spine +Hips\n")
expect("${out}" "\n0 +file +[^\n]*walk.x +30 +0 to 30 +[^\n]*walk.x \\(current\\)\n1 +file +[^\n]*wave.x +50 +- ")
expect("${out}" "masks: 2\nindex +name +bones on\n0 +Main Motion +22 of 22\n1 +Upper Body +12 of 22\n")
expect("${out}" "\nmask 0 'Main Motion' covers every bone; 'bank group' takes it when no mask is named\n")
expect("${out}" "groups: 2 entries\nindex +motion +mask +loop +priority\n0 +1 +1 Upper Body +no +5\n1 +0 +0 Main Motion +yes +0\n")
velmora(0 bank list scene.vsc --json)
set(json "${out}")
expect_json("${json}"
  library Kinebank  reference/bones/2/name Spine  reference/bones/2/parent 1  reference/bones/0/parent null
  motions/0/kind file  motions/0/frames 30.0  motions/0/loop_start 0.0  motions/0/loop_end 30.0
  motions/1/file ${WORK}/wave.x  motions/1/file_state current  motions/1/loop_start null
  motions/2/frames 75.0
  masks/0/name "Main Motion"  masks/0/bones_on 22  masks/1/name "Upper Body"  masks/1/bones_on 12
  masks/1/bones/0 Spine  masks/1/bones/11 RightHand
  groups/0/motion 1  groups/0/mask 1  groups/0/loop OFF  groups/0/priority 5
  groups/1/motion 0  groups/1/mask 0  groups/1/loop ON  groups/1/priority 0)
string(JSON _n LENGTH "${json}" motions)
expect("${_n}" "^3$")

# ---- remove a motion: its entry and its groups stay as empty entries
velmora(0 bank remove scene.vsc motion wave)
expect("${out}" "^motion 1 '[^']*wave.x' removed; its entry stays empty[^\n]*\nreleased the groups that played it: 0 ")
velmora(0 bank list scene.vsc)
expect("${out}" "\n1 +- +\\(empty\\)\n2 +file +[^\n]*idle.x")
expect("${out}" "groups: 2 entries\nindex +motion +mask +loop +priority\n0 +\\(empty\\)\n1 +0 +0 Main Motion +yes +0\n")
velmora(0 bank list scene.vsc --json)
set(removed "${out}")
expect_json("${removed}" motions/1 null  groups/0 null  groups/1/motion 0  motions/2/index 2)

# ---- a changed file is seen and reloaded; the reload clears the loop range
file(TOUCH ${WORK}/walk.x)
velmora(0 bank list scene.vsc --json)
expect_json("${out}" motions/0/file_state newer  motions/2/file_state current)
velmora(0 bank reload scene.vsc walk)
expect("${out}" "^motion 0 '[^']*walk.x' reloaded from [^\n]*walk.x \\(30 frames\\); its loop range is cleared\n$")
velmora(0 bank list scene.vsc --json)
expect_json("${out}" motions/0/file_state current  motions/0/loop_start null)
file(SHA256 ${WORK}/scene.vsc _before)
velmora(0 bank update scene.vsc)
expect("${out}" "up to date; the scene is unchanged")
file(SHA256 ${WORK}/scene.vsc _after)
expect("${_after}" "^${_before}$")

# The same content as before the reload, once the loop range is set again.
velmora(0 bank loop scene.vsc walk 0 30)
velmora(0 bank list scene.vsc --json)
string(JSON _same EQUAL "${removed}" "${out}")
if(NOT _same)
  message(FATAL_ERROR "the scene changed:\nbefore\n${removed}\nafter\n${out}")
endif()

# ---- failures leave the scene as it was, byte for byte
file(SHA256 ${WORK}/scene.vsc _before)
velmora(2 bank add scene.vsc ${FIXTURES}/tail.x)
expect("${out}" "tail.x +- +no\n")
expect("${err}" "New set count 2.*1 of 1 motions do not fit the reference set; nothing was written")
# The system's refusal, then the tool's own lines: the bones and what would take it.
expect("${err}" "Removing new set\nvelmora: [^\n]*tail.x: the motion has 2 bones, the reference set 22 bones\n\
velmora: [^\n]*tail.x: not in the reference set: 'Tail', 'TailTip'\n\
velmora: [^\n]*tail.x: missing from the motion: 'Character', 'Hips', 'Spine', 'Chest', 'Neck', 'Head' and 16 more\n\
velmora: [^\n]*tail.x: --retarget converts it onto the reference set's skeleton[^\n]*--yes cannot take it")
velmora(2 bank add scene.vsc walk.x ${FIXTURES}/tail.x)
velmora(1 bank add scene.vsc walk.x ${FIXTURES}/empty.vsc)
expect("${err}" "could not be read; nothing was written")
velmora(2 bank mask scene.vsc Arms --subtree LeftUperArm --subtree RightShoulder)
expect("${err}" "--subtree 'LeftUperArm': no bone of the reference set has this name; did you mean 'LeftUpperArm'")
velmora(2 bank mask scene.vsc Arms --bones "*Wing*")
expect("${err}" "--bones '\\*Wing\\*': the pattern matches no bone")
velmora(1 bank group scene.vsc 1 0)
expect("${err}" "motion 1 is an empty entry")
velmora(2 bank subset scene.vsc walk 20 10)
file(SHA256 ${WORK}/scene.vsc _after)
expect("${_after}" "^${_before}$")

file(CHMOD ${WORK}/scene.vsc PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
velmora(1 bank loop scene.vsc walk --clear)
expect("${err}" "scene.vsc: the scene is read-only; nothing was written")
velmora(0 bank list scene.vsc)
file(CHMOD ${WORK}/scene.vsc PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(SHA256 ${WORK}/scene.vsc _after)
expect("${_after}" "^${_before}$")

velmora(1 bank list ${FIXTURES}/empty.vsc)
expect("${err}" "empty.vsc: the scene holds no motion library \\(no Kinebank channel\\)")
velmora(1 bank add ${FIXTURES}/empty.vsc walk.x)
file(COPY ${WORK}/scene.vsc DESTINATION ${WORK}/damaged)
file(APPEND ${WORK}/damaged/scene.vsc "junk")
velmora(1 bank loop damaged/scene.vsc walk --clear)
expect("${err}" "damaged/scene.vsc: offset [0-9]+: 4 bytes of unexpected data after the end of the scene")
velmora(1 bank new scene.vsc --reference character.x)
expect("${err}" "scene.vsc: the file exists; give --force to replace it")

# ---- a bone of another name: the question is answered by --no or --yes
file(READ ${WORK}/walk.x _walk)
string(REPLACE "Spine" "Spyne" _walk "${_walk}")
file(WRITE ${WORK}/renamed.x "${_walk}")
velmora(2 --no bank add scene.vsc renamed.x)
expect("${err}" "New set matrix name : Spyne.*\\[answered no: --no\\]")
expect("${err}" "could not be imported\nvelmora: renamed.x: bone 2 is 'Spine' in the reference set, 'Spyne' in the motion\n\
velmora: renamed.x: --yes takes it with these names[^\n]*; --retarget converts it")
velmora(2 --no bank check character.x renamed.x)
expect("${out}" "could not be imported\n +bone 2 is 'Spine' in the reference set, 'Spyne' in the motion\n +--yes takes it")
file(SHA256 ${WORK}/scene.vsc _after)
expect("${_after}" "^${_before}$")
velmora(0 bank add scene.vsc renamed.x --replace 1 --yes)
expect("${out}" "\n1 +renamed.x +30 +yes \\(names accepted\\)\n")

# ---- through a symbolic link the file is edited, with its permissions
file(CHMOD ${WORK}/scene.vsc PERMISSIONS OWNER_READ OWNER_WRITE)
file(CREATE_LINK scene.vsc ${WORK}/link.vsc SYMBOLIC)
velmora(0 bank remove link.vsc motion renamed)
if(NOT IS_SYMLINK ${WORK}/link.vsc)
  message(FATAL_ERROR "the save replaced the link")
endif()
execute_process(COMMAND stat -c %a ${WORK}/scene.vsc OUTPUT_VARIABLE _mode OUTPUT_STRIP_TRAILING_WHITESPACE)
expect("${_mode}" "^600$")
velmora(0 bank list scene.vsc --json)
expect_json("${out}" motions/1 null)

# ---- standard input, subsets, links
velmora(0 bank add scene.vsc - INPUT ${WORK}/wave.x)
expect("${out}" "\n1 +standard input +50 +yes\n")
velmora(0 bank subset scene.vsc walk 5 20)
expect("${out}" "^motion 3 '[^']*walk.x from frame 5 to frame 20': frames 5 to 20 of motion 0\n$")
velmora(0 bank link scene.vsc idle.x)
expect("${out}" "^linked idle.x at \"Motion Sets\" position 0; motion 4 'Channel at Link Position 0'\n$")
velmora(0 bank list scene.vsc --json)
expect_json("${out}" motions/1/name stdin  motions/1/file null  motions/3/kind subset  motions/3/source 0
  motions/3/start_frame 5  motions/3/end_frame 20  motions/3/frames 15.0
  motions/4/kind link  motions/4/link_position 0  motions/4/linked_channel idle  motions/4/frames null)
velmora(1 bank reload scene.vsc 1)
expect("${err}" "keeps no file name")

# ---- a library is picked by its channel name
velmora(0 bank new hero.vsc --reference - --name Hero INPUT ${WORK}/character.x)
expect("${out}" "library 'Hero', reference set from standard input \\(22 bones\\)")
velmora(0 bank list hero.vsc --library Hero)
expect("${out}" "^library 'Hero' in hero.vsc\n")
velmora(1 bank add hero.vsc walk.x --library Villain)
expect("${err}" "hero.vsc: no library named 'Villain'; the scene holds 'Hero'")
