// A motion file's animation retargeted onto another skeleton, as the import
// channel, `bank check --retarget` and `convert --retarget-to` do it: the
// bone map file read (when one is given), the skeletons mapped by humanoid
// role with its pairs overriding, the pose transferred (retarget.h).
#pragma once

#include <cstddef>

#include "host/status.h"
#include "host/ximport/character.h"
#include "host/ximport/import_channel.h"
#include "host/ximport/retarget.h"
#include "host/ximport/source.h"

namespace velmora::ximport {

// The animation `animation` of `source` on `onto.skeleton`: `out` has exactly
// its frames, in its order, named after them, and the source animation's
// name. `mapping` (optional) gets how each bone was matched. A failure says
// why ("BONEMAP:LINE: what", "no bone has the role of the hips", ...).
VELMORA_API Status RetargetOnto(const Character& source, std::size_t animation, const RetargetTarget& onto,
                                Animation& out, SkeletonMapping* mapping = nullptr);

// The animation a motion file's source takes: the one it names, else the
// first. A failure names what the file holds instead; a file without
// animations is "the file holds no animation to make a motion of" (see
// AddPoseAnimation).
VELMORA_API Status ChosenAnimation(const Character& character, const MotionSource& source, std::size_t& index);

// A file with a skeleton and no animation still makes a motion: one that
// holds the file's pose. This gives such a character that animation (named
// as nothing, its tracks the rest frames without keys) and answers true;
// any other character is left as it is. A source that names an animation
// ("FILE#NAME") gets none, since the file holds no such animation.
VELMORA_API bool AddPoseAnimation(Character& character, const MotionSource& source);

// What is said of a motion made that way, after the file's path and ": "
// (a notice of the engine, by the import channel or the library).
inline constexpr char kPoseNotice[] = "holds no animation: the motion holds the file's pose";

}  // namespace velmora::ximport
