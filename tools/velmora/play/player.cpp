/*
 * Turns timeline events into marker labels and a recorded playback into a short text. Summarize
 * reads only the recorded times, groups and weights, so it also works on frames whose poses were
 * dropped. It follows each group from frame to frame as a run of weights and judges the fades once
 * the run ends; FormatSummary prints the resulting counts.
 */
#include "tools/velmora/play/player.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace velmora::play {

std::string EventLabel(const Event& event, const Playback& playback) {
    std::string label = Keyword(event.operation);
    if (TakesGroup(event.operation)) label += " " + playback.GroupLabel(event.group);
    if (TakesValue(event.operation)) {
        char value[32];
        std::snprintf(value, sizeof value, " %g", event.value);
        label += value;
    }
    if (event.fade != 0) {
        char fade[32];
        std::snprintf(fade, sizeof fade, " %g", event.fade);
        label += fade;
    }
    return label;
}

PlaySummary Summarize(const Playback& playback, const Timeline& timeline) {
    PlaySummary summary;
    summary.frames = static_cast<std::int64_t>(playback.frames.size());
    summary.seconds = static_cast<double>(summary.frames) / std::max(1, playback.fps);
    // With no frames the end is -1, so an event at 0 ms or later counts as after the end.
    const double lastMs = playback.frames.empty() ? -1.0 : static_cast<double>(playback.frames.back().milliseconds);
    for (const Event& e : timeline.events) (e.milliseconds <= lastMs ? summary.eventsRun : summary.eventsAfterEnd)++;

    // One life per group: the frames in a row in which it has an instruction.
    struct Life {
        std::vector<float> weights;
    };
    std::map<int, Life> open;
    auto close = [&](const Life& life, bool ended) {
        ++summary.started;
        const float top = *std::max_element(life.weights.begin(), life.weights.end());
        if (life.weights.front() < top) ++summary.fadedIn;
        const std::size_t n = life.weights.size();
        // The weight must still be falling in the last frame: 0.2, 1, 0.4 counts as faded in and
        // out, but 1, 0.4, 0.4 not as faded out. Testing n first keeps n - 2 in range.
        if (ended && n > 1 && life.weights[n - 1] < life.weights[n - 2] && life.weights[n - 1] < top)
            ++summary.fadedOut;
        if (ended) ++summary.finished;
    };
    for (const FrameRecord& frame : playback.frames) {
        std::map<int, float> now;
        // emplace keeps a group's first entry, so two instructions of one group in a frame count
        // as one life.
        for (const InstructionSample& s : frame.instructions) now.emplace(s.group, s.weight);
        for (auto it = open.begin(); it != open.end();) {
            if (now.count(it->first)) {
                ++it;
                continue;
            }
            close(it->second, true);
            it = open.erase(it);
        }
        for (const auto& [group, weight] : now) open[group].weights.push_back(weight);
    }
    // Groups still present in the last frame count as started, but neither finished nor faded out.
    for (const auto& [group, life] : open) close(life, false);
    return summary;
}

std::string FormatSummary(const PlaySummary& s) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "%lld frames, %.2f s\ninstructions: %d started (%d faded in), %d faded out, %d finished\n"
                  "timeline: %d events run",
                  static_cast<long long>(s.frames), s.seconds, s.started, s.fadedIn, s.fadedOut, s.finished,
                  s.eventsRun);
    std::string out = text;
    if (s.eventsAfterEnd) out += ", " + std::to_string(s.eventsAfterEnd) + " after the end (not run)";
    return out + "\n";
}

}  // namespace velmora::play
