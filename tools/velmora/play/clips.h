// The motions of a library as authored, sampled for the outputs that offer
// them besides the playback (the glTF's named animations).
#pragma once

#include <vector>

#include "channels/kinebank/library.h"
#include "tools/velmora/play/playback.h"

namespace velmora::play {

// One clip per motion with a length, named by its short name, sampled at
// every whole motion frame from 0 to its length (at most `maxFrames`); the
// bones a motion does not animate keep the character's rest transform.
std::vector<Clip> MotionClips(Zyn_Kinebank& library, const Playback& playback, int maxFrames);

}  // namespace velmora::play
