// The playing rig around a motion library (or a combiner): a blender linked to it with a
// value channel as its time scale, and a skinned character of the library's
// reference set that reads its bones from the blender.
#pragma once

#include <string>

#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"
#include "host/dx8/dx8.h"
#include "host/status.h"
#include "tools/velmora/play/timeline.h"

namespace velmora::play {

struct Rig {
    Zyn_Kinemixer* blender = nullptr;               // child 0: timeScale, child 1: the library
    Zyn_DX8_ValueChannel* timeScale = nullptr;      // 1 to start with
    Zyn_DX8_SkinnedCharacter* character = nullptr;  // child 0: the reference object data, child 1: the blender
};

// The object data of the library's reference set (a combiner's: that of its
// first library), or null.
Zyn_DX8_ObjectDataChannel* ReferenceObjectData(Zyn_Kinebank& library);

// Builds the rig with channels the engine makes (and owns), loading the
// blender's plug-in. Fails, saying why, when a channel cannot be made or the
// library has no reference set.
Status BuildRig(EngineInterface& engine, Zyn_Kinebank& library, Rig& rig);

// Every motion of a library by motion index, as it can be named (names.h):
// its name, the animation a motion read from a file plays, and the name
// relative to `folder` (the scene's absolute folder; empty: none).
MotionNames MotionNamesOf(Zyn_Kinebank& library, const std::string& folder = {});

// The motion of every motion-dummy group of a library, for timelines.
GroupNames GroupNamesOf(Zyn_Kinebank& library, const std::string& folder = {});

}  // namespace velmora::play
