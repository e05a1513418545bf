# Makes bvh_blender_export.bvh and bvh_blender_positions.txt from
# bvh_blender_source.bvh with Debian's Blender (3.4), for bvh_test.cpp:
#   blender -b --factory-startup -P make_bvh_blender.py -- bvh_blender_source.bvh \
#       bvh_blender_export.bvh bvh_blender_positions.txt
# The source is imported without an axis conversion (forward Y, up Z: the
# file's coordinates are Blender's), each bone keeping the file's rotation
# order; then the positions Blender gives the joints at every frame are
# written ("FRAME BONE head x y z tail x y z"), and the armature is exported
# by Blender's own BVH exporter, which writes position channels on most
# joints holding their whole translation.
import builtins
import sys

import bpy

# Blender 3.4's BVH importer opens its file in mode "rU", which Debian's
# Python 3.11 no longer takes.
_open = builtins.open
builtins.open = lambda file, mode="r", *args, **kwargs: _open(file, mode.replace("U", ""), *args, **kwargs)

source, exported, positions = sys.argv[sys.argv.index("--") + 1:][:3]

bpy.ops.wm.read_factory_settings(use_empty=True)
bpy.ops.import_anim.bvh(filepath=source, axis_forward="Y", axis_up="Z", rotate_mode="NATIVE",
                        update_scene_fps=True, update_scene_duration=True, frame_start=1)
scene = bpy.context.scene
armature = next(o for o in scene.objects if o.type == "ARMATURE")
# The scene's range is the motion's (the importer only ever lengthens it).
first, last = armature.animation_data.action.frame_range
scene.frame_start, scene.frame_end = int(first), int(last)

with open(positions, "w") as out:
    for frame in range(scene.frame_start, scene.frame_end + 1):
        scene.frame_set(frame)
        for bone in armature.pose.bones:
            head = armature.matrix_world @ bone.head
            tail = armature.matrix_world @ bone.tail
            out.write("%d %s %.9f %.9f %.9f %.9f %.9f %.9f\n" %
                      (frame - scene.frame_start, bone.name, head.x, head.y, head.z, tail.x, tail.y, tail.z))

bpy.context.view_layer.objects.active = armature
armature.select_set(True)
bpy.ops.export_anim.bvh(filepath=exported, rotate_mode="NATIVE", frame_start=scene.frame_start,
                        frame_end=scene.frame_end)
