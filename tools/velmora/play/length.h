// How long `velmora play` plays a timeline when no length is given: until
// every event has run and every instruction that ends by itself (a motion
// that does not loop, a loop asked to stop, a fade-out) has ended; and when
// what is left all loops, until each of those has played its first loop
// (the longest decides). An instruction that stands still (paused, at speed
// or time scale 0) is not waited for.
//
// The length is found by playing the timeline through a blender of its own
// first, by the blender's own rules (speeds, time scale, jumps, fades), with
// nothing recorded or written.
#pragma once

#include <cstdint>
#include <string>

#include "channels/kinemixer/blender.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"
#include "host/status.h"
#include "tools/velmora/play/playback.h"
#include "tools/velmora/play/timeline.h"

namespace velmora::play {

struct PlayLength {
    std::int64_t frames = 0;
    // Why: "until the last instruction that ends by itself, group 1 wave,
    // has ended (at 1.96 s)", "one loop of group 0 walk (0 s to 1.2 s), ...".
    std::string why;
};

// The output frames at `fps` that reach a time: up to and with the first
// frame at or after `milliseconds` (a real number, as large as a timeline's
// time may be).
double FramesToReach(double milliseconds, int fps);

// The default length of `timeline` at `fps`, found by playing it through
// `blender` (a blender of its own, linked to the library, with `timeScale`
// as its time scale) from its start. `playback` names the groups. Fails,
// saying so, when that is more than `maxFrames` frames.
Status DefaultLength(EngineInterface& engine, Zyn_Kinemixer& blender, Zyn_DX8_ValueChannel* timeScale,
                     const Timeline& timeline, int fps, std::int64_t maxFrames, const Playback& playback,
                     PlayLength& length);

}  // namespace velmora::play
