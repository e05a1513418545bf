// Plays a timeline through a blender and records what the character does.
//
// The blender is any class with the blender's instruction operations
// (SetMotionCommand, AddInstruction, ..., GetInstructionCount, GetInstruction,
// and GetMatrix as an interpolate set) whose instructions offer
// GetMotionDummyGroupIndex, SetPlaying, ApplyFrameToMotion, GetWeight and
// GetCurrentFrame; the skinned character reads its bones from it.
//
// One output frame n, at time t(n) = n / fps (FrameClock):
//   1. the engine begins a frame with the milliseconds from frame n - 1 to n
//      (0 for the first), so the running sum never drifts from t(n);
//   2. a first read of the blender advances every playing instruction by
//      those milliseconds and removes the finished ones;
//   3. the timeline events due by t(n) run, in order: an instruction started
//      now shows its frame 0 in this output frame, a fade started now its
//      full weight;
//   4. the character is evaluated and every bone recorded, with the group,
//      weight and frame of every instruction in the blender's list;
//   5. `recorded` completes the frame (root motion, the shares), then
//      `frame` hands it to the writers, and without `keepPoses` its bones
//      and skin are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/dx8/dx8.h"
#include "host/engine/engine.h"
#include "host/status.h"
#include "tools/velmora/play/clock.h"
#include "tools/velmora/play/playback.h"
#include "tools/velmora/play/timeline.h"

namespace velmora::play {

// Runs one event on the blender, or on the time scale factor's value
// channel (ignored without one).
template <class Blender>
void RunEvent(Blender& blender, Zyn_DX8_ValueChannel* timeScale, const Event& event) {
    const int g = event.group;
    const float value = static_cast<float>(event.value);
    switch (event.operation) {
        case Operation::SetMotionCommand: blender.SetMotionCommand(g); break;
        case Operation::AddInstruction: blender.AddInstruction(g); break;
        case Operation::AddTimedInstruction: blender.AddTimedInstruction(g, value); break;
        case Operation::RemoveInstruction: blender.RemoveInstruction(g); break;
        case Operation::TimedInstructionRemoval: blender.TimedInstructionRemoval(g, value); break;
        case Operation::RemoveInstructionInstantly: blender.RemoveInstructionInstantly(g); break;
        case Operation::SetInstructionTimingModifier: blender.SetInstructionTimingModifier(g, value); break;
        case Operation::SetInstructionBlendingModifier: blender.SetInstructionBlendingModifier(g, value); break;
        case Operation::GoToFrame: blender.GoToFrame(g, static_cast<int>(event.value)); break;
        case Operation::Pause:
        case Operation::Resume:
            // The first instruction of the group, as the blender's own operations pick it.
            for (int i = 0; i < blender.GetInstructionCount(); ++i) {
                auto* instruction = blender.GetInstruction(i);
                if (instruction && instruction->GetMotionDummyGroupIndex() == g) {
                    instruction->SetPlaying(event.operation == Operation::Resume);
                    break;
                }
            }
            break;
        case Operation::SetTimeScale:
            if (timeScale) timeScale->SetValue(value);
            break;
        case Operation::AddAdditiveInstruction:
            blender.AddAdditiveInstruction(g, value, static_cast<float>(event.fade));
            break;
    }
}

// A marker label for an event: "play 0 walk", "fadein 1 wave 500", ...
std::string EventLabel(const Event& event, const Playback& playback);

struct PlayOptions {
    int fps = 25;
    std::int64_t frames = 0;
    bool skin = true;  // record skinned vertices (for the GIF's silhouette)
    // Called on each output frame once it is recorded, with the blender's
    // state of that frame (root motion and the instructions' shares).
    std::function<void(FrameRecord&)> recorded;
    // Called after each output frame with the frames done and the total.
    std::function<void(std::int64_t, std::int64_t)> progress;
    // Called with each output frame as it is recorded (its bones and skin
    // included); a failure ends the playback with it.
    std::function<Status(const FrameRecord&)> frame;
    // False: a frame's bones and skin are dropped after `frame` saw them, so
    // the record keeps only the times and instructions (memory that does not
    // grow with the number of bones).
    bool keepPoses = true;
};

// Plays `timeline` for options.frames output frames into `playback` (which
// StartPlayback set up for the character). Fails when the character cannot
// be evaluated, or with what `options.frame` failed with.
template <class Blender>
Status Play(EngineInterface& engine, Blender& blender, Zyn_DX8_ValueChannel* timeScale,
            Zyn_DX8_SkinnedCharacter& character, const Timeline& timeline, const PlayOptions& options,
            Playback& playback) {
    const FrameClock clock(options.fps);
    playback.fps = clock.Fps();
    playback.plannedFrames = options.frames;
    std::size_t next = 0;
    for (std::int64_t f = 0; f < options.frames; ++f) {
        const std::int64_t ms = clock.TimeOf(f);
        engine.BeginFrame(clock.TickOf(f));
        blender.GetMatrix(0);
        for (; next < timeline.events.size() && timeline.events[next].milliseconds <= static_cast<double>(ms); ++next) {
            RunEvent(blender, timeScale, timeline.events[next]);
            playback.markers.push_back(
                {timeline.events[next].milliseconds, EventLabel(timeline.events[next], playback)});
        }
        if (!SampleFrame(character, ms, options.skin, playback))
            return Status::Failure("the character cannot be evaluated (no object data, or its frames changed)");
        FrameRecord& record = playback.frames.back();
        for (int i = 0; i < blender.GetInstructionCount(); ++i)
            if (auto* instruction = blender.GetInstruction(i)) {
                // The weight follows the motion's envelope at the instruction's own frame.
                instruction->ApplyFrameToMotion();
                record.instructions.push_back({instruction->GetMotionDummyGroupIndex(), instruction->GetWeight(),
                                               instruction->GetCurrentFrame()});
            }
        if (options.recorded) options.recorded(record);
        if (options.frame)
            if (Status framed = options.frame(record); !framed) return framed;
        if (!options.keepPoses) {
            std::vector<BoneSample>().swap(record.bones);
            std::vector<D3DXVECTOR3>().swap(record.skin);
        }
        if (options.progress) options.progress(f + 1, options.frames);
    }
    return {};
}

// What happened to the instructions over a playback, for the summary.
struct PlaySummary {
    std::int64_t frames = 0;
    double seconds = 0;
    int started = 0;   // instructions that appeared
    int fadedIn = 0;   // of those, ones whose weight rose from below its later level
    int fadedOut = 0;  // instructions whose weight fell before they ended
    int finished = 0;  // instructions that ended before the last frame
    int eventsRun = 0;
    int eventsAfterEnd = 0;  // timeline events later than the last frame
};
PlaySummary Summarize(const Playback& playback, const Timeline& timeline);
std::string FormatSummary(const PlaySummary& summary);

}  // namespace velmora::play
