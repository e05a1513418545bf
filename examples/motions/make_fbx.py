# Exports the store-style clip store_walk.glb (written by
# velmora-motions-generate) as binary FBX with Blender, as a store's clip
# without skin comes: the armature object "Armature" above mixamorig:Hips,
# one take, centimetres (Blender's default UnitScaleFactor 1), y up.
# Debian's blender 3.4 and python3-numpy. To make both example files again,
# from the source folder:
#
#   build/default/bin/velmora-motions-generate examples/sample /tmp/motions
#   cp /tmp/motions/cmu_walk.bvh examples/motions/
#   blender -b -P examples/motions/make_fbx.py -- /tmp/motions/store_walk.glb examples/motions/store_walk.fbx
import os
import sys

import numpy

numpy.bool = bool  # the glTF importer of Blender 3.4 still asks for it
import bpy

argv = sys.argv[sys.argv.index("--") + 1:]
glb, out = os.path.abspath(argv[0]), os.path.abspath(argv[1])

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.render.fps = 25  # the clip's own rate: at Blender's default 24 the importer resamples
bpy.ops.import_scene.gltf(filepath=glb)

armature = next(o for o in bpy.data.objects if o.type == 'ARMATURE')
armature.name = armature.data.name = "Armature"
# Blender keeps the file's bone names, namespace and all; a store's rig needs it.
names = [b.name for b in armature.data.bones]
if not all(n.startswith("mixamorig:") for n in names):
    sys.exit("the importer renamed bones: " + ", ".join(n for n in names if not n.startswith("mixamorig:")))

# The take is named after the object and the action: "Armature|mixamo.com",
# as a store's clip reads in Blender.
action = armature.animation_data.action
action.name = "mixamo.com"
scene.frame_start, scene.frame_end = int(action.frame_range[0]), int(action.frame_range[1])
# The exporter writes each bone's node transform from the pose at hand: the
# rest (the A-pose) only with the action taken off and the pose cleared. The
# take is baked from the action all the same.
armature.animation_data.action = None
for bone in armature.pose.bones:
    bone.location = (0, 0, 0)
    bone.rotation_quaternion = (1, 0, 0, 0)
    bone.scale = (1, 1, 1)
scene.frame_set(0)

# Every key kept as it is (the default simplification moves joints by
# millimetres); every bone keyed, so that a bone holding still keeps its
# curve; no leaf bones the clip does not have.
bpy.ops.export_scene.fbx(filepath=out, object_types={'ARMATURE'}, add_leaf_bones=False,
                         bake_anim=True, bake_anim_use_all_actions=True, bake_anim_use_nla_strips=False,
                         bake_anim_use_all_bones=True, bake_anim_simplify_factor=0)
print("wrote", out, os.path.getsize(out), "bytes;", len(names), "bones, frames", scene.frame_start, "to",
      scene.frame_end)
