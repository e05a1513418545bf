// Playing a timeline on a scene's library, from the scene file to the last
// frame, apart from what is done with the frames: `velmora play` hands them
// to its writers, the Python module to its arrays. Both say the same things
// in the same order, with the same texts, through the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/engine/engine.h"
#include "host/status.h"
#include "tools/velmora/play/playback.h"
#include "tools/velmora/play/timeline.h"

namespace velmora::play {

struct SessionRequest {
    std::string scene;
    // The timeline file ("-": standard input), or with `timelineText` the
    // name its messages give the text.
    std::string timeline;
    std::optional<std::string> timelineText;
    int fps = 25;
    double seconds = -1;       // <= 0: not given
    std::int64_t frames = -1;  // <= 0: not given
    std::string library;       // empty: the scene's only library
    bool rootMotion = true;
    bool footLock = true;  // planted feet keep their place in the world (play/foot_lock.h)
    bool skin = false;   // record skinned vertices (a GIF's silhouette)
    bool clips = true;   // sample the library's motions as authored (a glTF's named animations)
};

// The most output frames one playback makes.
inline constexpr std::int64_t kMaxFrames = 100000;

struct SessionHooks {
    // A warning ("velmora: warning: TEXT" on the command line).
    std::function<void(const std::string&)> warning;
    // Lines said before a failure, as they are (the errors of a timeline).
    std::function<void(const std::string&)> details;
    // The default length chosen, with why, as one line with its line break.
    std::function<void(const std::string&)> length;
    // Once the playback is set up and its length (`frames`) known, before
    // the first frame; a failure ends the session with its error as it is.
    std::function<Status(const Playback&, std::int64_t frames)> begin;
    // Every output frame as it is recorded (the bones need to live only for
    // the call); a failure ends the session.
    std::function<Status(const Playback&, const FrameRecord&)> frame;
    std::function<void(std::int64_t done, std::int64_t total)> progress;
};

struct SessionResult {
    std::string error;  // empty on success
    int exitCode = 0;   // 1 a failure, 2 a request that makes no sense
    Playback playback;  // the record: times, placements and instructions of every frame
    Timeline timeline;
    explicit operator bool() const { return error.empty(); }
};

// Loads the scene (its plug-ins through `engine`, which the calling thread
// uses alone), picks the library, reads the timeline, finds the length and
// plays it, feeding the hooks. Failures are said as `velmora play` says them;
// a failure in playing ends with "; nothing was written".
SessionResult PlaySession(EngineInterface& engine, const SessionRequest& request, const SessionHooks& hooks);

}  // namespace velmora::play
