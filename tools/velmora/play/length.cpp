#include "tools/velmora/play/length.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinemixer/instruction.h"
#include "tools/velmora/play/clock.h"
#include "tools/velmora/play/player.h"

namespace velmora::play {

namespace {

constexpr float kNotSet = -1.0f;

// What the playing so far tells of one instruction.
struct Track {
    int group = -1;
    bool fresh = true;     // started since the last advance, so not seen moving yet
    bool moved = false;    // its last advance moved it
    bool stopped = false;  // `stop` asked it to play out to its end
    float frame = 0;
    double travel = 0;            // motion frames played, loop wraps taken out
    std::int64_t startFrame = 0;  // the output frame it started at
};

bool Loops(MotionInstruction& instruction) {
    MotionDummyGroup* group = instruction.GetMotionDummyGroup();
    return group && group->GetLooping();
}

// The first pass of a looping motion, from frame 0 to its loop end, and the
// loop's own length.
float FirstPass(const MotionSet& motion) {
    return motion.loopEndPosition != kNotSet ? motion.loopEndPosition : motion.length;
}
float LoopSpan(const MotionSet& motion) {
    return FirstPass(motion) - (motion.loopStartPosition != kNotSet ? motion.loopStartPosition : 0.0f);
}

bool Moving(MotionInstruction& instruction, const Track& track) {
    return instruction.IsPlaying() && (track.fresh || track.moved);
}

// It will end without another event: it moves, and fades out, or plays a
// motion with an end that it does not loop (one without a motion ends at once).
bool WillEnd(MotionInstruction& instruction, const Track& track) {
    if (!Moving(instruction, track)) return false;
    if (instruction.IsFadingOut()) return true;
    MotionSet* motion = instruction.GetMotion();
    if (!motion) return true;
    return motion->HasLength() && (track.stopped || !Loops(instruction));
}

std::vector<MotionInstruction*> Instructions(Zyn_Kinemixer& blender) {
    std::vector<MotionInstruction*> list;
    for (int i = 0; i < blender.GetInstructionCount(); ++i)
        if (MotionInstruction* instruction = blender.GetInstruction(i)) list.push_back(instruction);
    return list;
}

}  // namespace

double FramesToReach(double milliseconds, int fps) {
    const FrameClock clock(fps);
    double frame = std::ceil(milliseconds * clock.Fps() / 1000.0);
    // Exact where it can matter: the frame whose rounded-down time reaches it.
    if (frame < 1e15) {
        auto f = static_cast<std::int64_t>(frame);
        while (f > 0 && static_cast<double>(clock.TimeOf(f - 1)) >= milliseconds) --f;
        while (static_cast<double>(clock.TimeOf(f)) < milliseconds) ++f;
        frame = static_cast<double>(f);
    }
    return frame + 1;
}

Status DefaultLength(EngineInterface& engine, Zyn_Kinemixer& blender, Zyn_DX8_ValueChannel* timeScale,
                     const Timeline& timeline, int fps, std::int64_t maxFrames, const Playback& playback,
                     PlayLength& length) {
    const FrameClock clock(fps);
    const auto label = [&](int group) { return "group " + playback.GroupLabel(group); };
    // An event beyond what can be played is refused before playing to it.
    if (!timeline.events.empty()) {
        const Event& last = timeline.events.back();
        const double needed = FramesToReach(last.milliseconds, clock.Fps());
        if (needed > static_cast<double>(maxFrames)) {
            char frames[64];
            std::snprintf(frames, sizeof frames, "%.0f", needed);
            return Status::Failure(std::string(frames) + " frames is more than " + std::to_string(maxFrames) +
                                   " at once: the event of line " + std::to_string(last.line) + " is at " +
                                   SecondsText(last.milliseconds) + " (give --seconds or --frames)");
        }
    }
    std::map<MotionInstruction*, Track> tracks;
    std::size_t next = 0;
    // What decides the length: the last event, the last end of an
    // instruction that ended by itself, the latest first loop completed.
    std::int64_t eventFrames = 1, endFrames = 0, loopFrames = 0;
    int endGroup = -1, loopGroup = -1, eventLine = 0;
    double eventMs = 0;
    std::int64_t loopStart = 0;
    for (std::int64_t f = 0; f < maxFrames; ++f) {
        engine.BeginFrame(clock.TickOf(f));
        blender.GetMatrix(0);  // advances every playing instruction, removes the finished ones
        const std::vector<MotionInstruction*> advanced = Instructions(blender);
        for (auto it = tracks.begin(); it != tracks.end();) {
            if (std::find(advanced.begin(), advanced.end(), it->first) == advanced.end()) {
                // Gone in the advance: it ended by itself.
                endFrames = f + 1;
                endGroup = it->second.group;
                it = tracks.erase(it);
                continue;
            }
            MotionInstruction& instruction = *it->first;
            Track& track = it->second;
            MotionSet* motion = instruction.GetMotion();
            float step = instruction.GetCurrentFrame() - track.frame;
            // A wrap at the loop end jumps back by the loop: what was played
            // is the step without that jump.
            if (motion && Loops(instruction) && !track.stopped) {
                const float span = LoopSpan(*motion);
                if (span > 0 && std::fabs(step) > span / 2) step -= std::copysign(span, step);
            }
            track.fresh = false;
            track.moved = step != 0;
            track.travel += std::fabs(step);
            track.frame = instruction.GetCurrentFrame();
            if (motion && motion->HasLength() && Loops(instruction) && !track.stopped && f >= loopFrames &&
                track.travel >= FirstPass(*motion) - 1e-3 &&
                track.travel - std::fabs(step) < FirstPass(*motion) - 1e-3) {
                loopFrames = f;
                loopGroup = track.group;
                loopStart = track.startFrame;
            }
            ++it;
        }
        const auto ms = static_cast<double>(clock.TimeOf(f));
        for (; next < timeline.events.size() && timeline.events[next].milliseconds <= ms; ++next) {
            const Event& event = timeline.events[next];
            const std::size_t before = Instructions(blender).size();
            RunEvent(blender, timeScale, event);
            const std::vector<MotionInstruction*> after = Instructions(blender);
            // Which instructions are new, told by the operation: a deleted
            // instruction's memory may hold the next one.
            if (event.operation == Operation::SetMotionCommand) tracks.clear();
            if ((event.operation == Operation::AddInstruction || event.operation == Operation::AddTimedInstruction ||
                 event.operation == Operation::AddAdditiveInstruction) &&
                after.size() > before)
                tracks.erase(after.back());
            for (auto it = tracks.begin(); it != tracks.end();)
                it = std::find(after.begin(), after.end(), it->first) == after.end() ? tracks.erase(it) : ++it;
            for (MotionInstruction* instruction : after)
                if (tracks.emplace(instruction, Track{}).second) {
                    tracks[instruction].group = instruction->GetMotionDummyGroupIndex();
                    tracks[instruction].startFrame = f;
                }
            if (event.operation == Operation::RemoveInstruction)
                for (auto& [instruction, track] : tracks)
                    if (track.group == event.group) track.stopped = true;
            eventFrames = f + 1;
            eventLine = event.line;
            eventMs = event.milliseconds;
        }
        // Only the advances count as play: a jump by an event does not.
        for (auto& [instruction, track] : tracks) track.frame = instruction->GetCurrentFrame();
        if (next < timeline.events.size()) continue;
        const bool ending = std::any_of(tracks.begin(), tracks.end(),
                                        [](const auto& entry) { return WillEnd(*entry.first, entry.second); });
        if (ending) continue;
        // What is left loops (or stands still): each plays its first loop.
        const bool looping = std::any_of(tracks.begin(), tracks.end(), [](const auto& entry) {
            MotionInstruction& instruction = *entry.first;
            MotionSet* motion = instruction.GetMotion();
            return Moving(instruction, entry.second) && motion && motion->HasLength() && Loops(instruction) &&
                   !entry.second.stopped && entry.second.travel < FirstPass(*motion) - 1e-3;
        });
        if (looping) continue;
        length.frames = std::max({eventFrames, endFrames, loopFrames});
        if (timeline.events.empty()) {
            length.why = "the timeline has no events";
        } else if (length.frames == loopFrames) {
            length.why = "one loop of " + label(loopGroup) + " (" +
                         SecondsText(static_cast<double>(clock.TimeOf(loopStart))) + " to " +
                         SecondsText(static_cast<double>(clock.TimeOf(loopFrames))) +
                         "), the longest of the looping instructions left";
        } else if (length.frames == endFrames) {
            length.why = "until the last instruction that ends by itself, " + label(endGroup) + ", has ended (at " +
                         SecondsText(static_cast<double>(clock.TimeOf(endFrames - 1))) + ")";
        } else {
            length.why = "until the last event, line " + std::to_string(eventLine) + " at " + SecondsText(eventMs);
        }
        return {};
    }
    return Status::Failure("the timeline plays on for more than " + std::to_string(maxFrames) + " frames at " +
                           std::to_string(clock.Fps()) +
                           " fps before every instruction has ended or played one loop (give --seconds or --frames)");
}

}  // namespace velmora::play
