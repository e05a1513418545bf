// The timeline reader on hostile bytes: events or errors, never a crash, a
// hang or memory out of proportion; errors name the file and leave no
// events; events come in time order with their lines in range.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/velmora/play/timeline.h"

namespace {
// Groups like the demo's, with an empty entry and names that need the
// whole name rule: a path, a subset, two that differ in case.
const velmora::play::GroupNames kGroups =
    {"/data/walk.x", "/data/wave.x", std::nullopt, "/data/idle.x", "/data/walk.x from frame 0 to frame 30",
     "Idle Loop",    "IDLE LOOP"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const velmora::play::TimelineResult result = velmora::play::ParseTimelineFile(text, "fuzz.timeline", kGroups);
    if (!result) {
        // One error a line, at most 50 and the one that says it stopped.
        const std::string& errors = result.error;
        if (!result.value.events.empty() || std::count(errors.begin(), errors.end(), '\n') > 50) std::abort();
        for (std::size_t at = 0;; ++at) {
            if (errors.compare(at, 13, "fuzz.timeline") != 0) std::abort();
            at = errors.find('\n', at);
            if (at == std::string::npos) break;
        }
        return 0;
    }
    if (result.value.events.size() > size / 4 + 1) std::abort();  // an event takes at least "0 x\n"
    double last = 0;
    for (const velmora::play::Event& event : result.value.events) {
        if (!(event.milliseconds >= last) || event.line < 1) std::abort();
        if (event.operation != velmora::play::Operation::SetTimeScale &&
            (event.group < 0 || event.group >= static_cast<int>(kGroups.size()) ||
             !kGroups[static_cast<std::size_t>(event.group)]))
            std::abort();
        last = event.milliseconds;
    }
    return 0;
}
