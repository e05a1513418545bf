# Writes the FBX and COLLADA fixtures of tests/host/ximport/assimp_test.cpp
# from the sample character, with Blender as the exporter (Debian's blender
# 3.4 and python3-numpy). pivots.fbx beside them is written by hand (Blender
# writes no pivots).
#
#   velmora demo --out demo --quiet
#   blender -b -P make_assimp_fixtures.py -- demo/demo.glb tests/host/ximport/data
#
# Each file is gzip-compressed (the tests unpack them): Blender writes nine
# curves for every bone of every take, which makes even one motion over a
# hundred kilobytes.
import gzip
import os
import sys

import numpy

numpy.bool = bool  # the glTF importer of Blender 3.4 still asks for it
import bpy

argv = sys.argv[sys.argv.index("--") + 1:]
glb, out = os.path.abspath(argv[0]), os.path.abspath(argv[1])


def load(motions):
    """The sample with only `motions` as actions, in its rest pose."""
    bpy.ops.wm.read_factory_settings(use_empty=True)
    # The sample's rate: at Blender's default 24 the importer resamples.
    bpy.context.scene.render.fps = 25
    bpy.ops.import_scene.gltf(filepath=glb)
    armature = next(o for o in bpy.data.objects if o.type == 'ARMATURE')
    for action in list(bpy.data.actions):
        name = action.name.replace("_" + armature.name, "")
        if name in motions:
            action.name = name
        else:
            bpy.data.actions.remove(action)
    # The file's node transforms are then the rest pose, as the sample's frames.
    armature.animation_data.action = None
    for bone in armature.pose.bones:
        bone.location = (0, 0, 0)
        bone.rotation_quaternion = (1, 0, 0, 0)
        bone.scale = (1, 1, 1)
    bpy.context.scene.frame_set(0)
    return armature


def packed(path):
    with open(path, "rb") as f:
        data = f.read()
    with gzip.GzipFile(path + ".gz", "wb", mtime=0) as f:
        f.write(data)
    os.remove(path)
    print("wrote", path + ".gz", len(data), "bytes unpacked")


def fbx(name, motions, **settings):
    load(motions)
    path = os.path.join(out, name)
    # Every key that moves kept (a factor of 0.01 drops only values within
    # 1e-5 of the previous one, far below the tests' tolerance). Every bone
    # keyed: a channel that holds still keeps its first and last key, where
    # without it Blender writes no curve and leaves its value in the curve
    # node's default (d|X), which assimp 5.2.5 and three.js do not read
    # (they take the bone's rest value instead). No leaf bones the sample
    # does not have.
    bpy.ops.export_scene.fbx(filepath=path, object_types={'ARMATURE', 'MESH'}, add_leaf_bones=False,
                             bake_anim=True, bake_anim_use_all_actions=True, bake_anim_use_nla_strips=False,
                             bake_anim_use_all_bones=True, bake_anim_simplify_factor=0.01, **settings)
    packed(path)


def collada(name, motion):
    armature = load([motion])
    action = bpy.data.actions[motion]
    armature.animation_data.action = action
    scene = bpy.context.scene
    scene.frame_start, scene.frame_end = int(action.frame_range[0]), int(action.frame_range[1])
    path = os.path.join(out, name)
    # Bones that hold still keep their curves: without them the exporter
    # leaves those bones at rest, not where the motion holds them.
    bpy.ops.wm.collada_export(filepath=path, include_all_actions=False, keep_flat_curves=True)
    packed(path)


# Metres (UnitScaleFactor 100), y up, two takes.
fbx("sample_metres_yup.fbx", ["walk", "wave"], apply_scale_options='FBX_SCALE_UNITS')
# Blender's default: centimetres (UnitScaleFactor 1, the armature scaled 100), y up.
fbx("sample_centimetres_yup.fbx", ["idle"])
# Centimetres, z up.
fbx("sample_centimetres_zup.fbx", ["walk"], axis_up='Z', axis_forward='Y')
# COLLADA 1.4.1: metres, z up, matrices sampled at every frame.
collada("sample_zup.dae", "wave")
