// What `velmora play` does, for the commands that play a scene the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/velmora/commands.h"

namespace velmora::cli {

struct PlayArgs {
    std::string scene;
    std::string timeline;
    int fps = 25;
    double seconds = -1;       // <= 0: not given
    std::int64_t frames = -1;  // <= 0: not given
    std::string library;
    std::vector<std::string> outputs;
    bool quiet = false;
    bool rootMotion = true;  // the root's travel moves the character (--root-motion on)
    bool footLock = true;    // planted feet keep their place in the world (--foot-lock on)
};

// Loads the scene and the timeline, plays them and writes the outputs,
// printing a line per file and the summary. Failures go through `context`
// (nothing is written when the arguments, scene or timeline are wrong).
void RunPlay(Context& context, const PlayArgs& args);

}  // namespace velmora::cli
