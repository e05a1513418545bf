// velmora play SCENE TIMELINE [--fps 25] [--seconds S | --frames N]
//              [--library NAME] [--root-motion on|off] --out FILE... [--quiet]
//
// Loads a scene, finds its motion library, plays the timeline through a
// blender linked to it and writes what the character did, by the outputs'
// extensions (.gif, .glb, .gltf, .csv, .svg, .html). Nothing is written when the
// arguments, the scene or the timeline are wrong.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinefuse/combiner.h"
#include "host/scene/scene.h"
#include "host/scene/unknown_channel.h"
#include "tools/velmora/commands.h"
#include "tools/velmora/play/clips.h"
#include "tools/velmora/play/output.h"
#include "tools/velmora/play/player.h"
#include "tools/velmora/play/rig.h"
#include "tools/velmora/play/root_motion.h"
#include "tools/velmora/play_command.h"
#include "tools/velmora/progress.h"
#include "tools/velmora/scene_kind.h"

namespace velmora::cli {

namespace {

namespace vp = velmora::play;

constexpr std::int64_t kMaxFrames = 100000;
// Playback longer than this gets a progress bar (on a terminal).
constexpr double kProgressSeconds = 3.0;
// Without --seconds or --frames: until this long after the last event.
constexpr double kTailSeconds = 2.0;

// Checks what can be checked before anything is loaded.
bool CheckArgs(Context& context, const PlayArgs& args) {
    if (args.outputs.empty()) {
        context.Fail("nothing to write: give at least one --out FILE (.gif, .glb, .gltf, .csv, .svg or .html)");
        return false;
    }
    for (const std::string& out : args.outputs)
        if (!vp::KindOf(out)) {
            context.Fail(out + ": unknown output kind (use .gif, .glb, .gltf, .csv, .svg or .html)");
            return false;
        }
    if (std::any_of(args.outputs.begin(), args.outputs.end(),
                    [](const std::string& out) { return vp::KindOf(out) == vp::OutputKind::Html; })) {
        std::string package;
        if (Status found = vp::FindThree(package); !found) {
            context.Fail(found.error);
            return false;
        }
    }
    if (args.fps < 1 || args.fps > vp::FrameClock::kMaxFps) {
        context.Fail("--fps must be 1 to " + std::to_string(vp::FrameClock::kMaxFps));
        return false;
    }
    return true;
}

// The library the timeline plays: the one named, else the scene's only one.
Zyn_Kinebank* FindLibrary(Context& context, Scene& scene, const std::string& path, const std::string& name) {
    EngineInterface& engine = context.Engine();
    std::vector<Zyn_Kinebank*> found;
    for (Orn_Channel* channel : scene.GetChannels()) {
        // A library whose plug-in cannot be loaded is kept as a placeholder: say why.
        if (auto* unknown = dynamic_cast<UnknownChannel*>(channel)) {
            const GUID& saved = unknown->GetSavedType();
            if ((saved == kKinebankType || saved == kKinefuseType) &&
                (name.empty() || name == channel->GetChannelName())) {
                context.Fail(path + ": the motion library '" + channel->GetChannelName() +
                             "' cannot be loaded: " + unknown->GetReason());
                return nullptr;
            }
            continue;
        }
        const ChannelType* type = channel->GetChannelType();
        if (!type || !engine.IsTypeOf(type->typeGUID, kKinebankType)) continue;
        if (name.empty() || name == channel->GetChannelName()) found.push_back(static_cast<Zyn_Kinebank*>(channel));
    }
    if (found.size() == 1) return found[0];
    if (found.empty())
        context.Fail(path +
                     (name.empty() ? ": holds no motion library" : ": holds no motion library named '" + name + "'"));
    else
        context.Fail(path + ": holds " + std::to_string(found.size()) + " motion libraries" +
                     (name.empty() ? "" : " named '" + name + "'") + ": choose one with --library NAME");
    return nullptr;
}

// The output frames to play: --frames, else --seconds, else until a while
// after the last event.
std::int64_t FrameCount(const PlayArgs& args, const vp::Timeline& timeline) {
    if (args.frames > 0) return args.frames;
    double seconds = args.seconds;
    if (seconds <= 0) {
        seconds = kTailSeconds;
        if (!timeline.events.empty()) seconds += timeline.events.back().milliseconds / 1000.0;
    }
    return std::max<std::int64_t>(1, std::llround(seconds * args.fps));
}

// Plays a timeline on a library and writes the outputs; prints the summary.
// Every output is written to its temporary file as the frames come; only
// when all of them are complete are they put in place, so a command that
// fails writes nothing.
void PlayLibrary(Context& context, Zyn_Kinebank& library, const vp::Timeline& timeline, std::int64_t frames,
                 const PlayArgs& args) {
    EngineInterface& engine = context.Engine();
    vp::Rig rig;
    if (Status built = vp::BuildRig(engine, library, rig); !built) {
        context.Fail(built.error);
        return;
    }
    vp::Playback playback = vp::StartPlayback(*rig.character, args.fps);
    const vp::GroupNames names = vp::GroupNamesOf(library);
    for (const auto& name : names) playback.groupNames.push_back(vp::ShortName(name.value_or("")));
    playback.clips = vp::MotionClips(library, playback, static_cast<int>(kMaxFrames));

    vp::PlayOptions options;
    options.fps = args.fps;
    options.frames = frames;
    options.skin = std::any_of(args.outputs.begin(), args.outputs.end(),
                               [](const std::string& out) { return vp::KindOf(out) == vp::OutputKind::Gif; });
    options.keepPoses = false;
    ProgressBar bar(context.Err(),
                    !args.quiet && isatty(STDERR_FILENO) != 0 &&
                        static_cast<double>(frames) > kProgressSeconds * args.fps,
                    ProgressBar::End::Keep);
    options.progress = [&bar](std::int64_t done, std::int64_t total) { bar.Percent(done, total, "frames"); };
    // Root motion completes each frame before the writers see it.
    vp::RootMotion rootMotion(playback, args.rootMotion);
    playback.rootMotion = args.rootMotion;
    options.recorded = [&](vp::FrameRecord& frame) { rootMotion.Apply(*rig.blender, frame); };
    // Every output's temporary file first: one that cannot be made fails the
    // command before any playing.
    std::vector<std::unique_ptr<vp::OutputWriter>> writers;
    for (const std::string& out : args.outputs) {
        writers.push_back(vp::MakeWriter(out));
        if (Status opened = writers.back()->Open(); !opened) {
            context.Fail(opened.error + "; nothing was written");
            return;
        }
    }
    for (auto& writer : writers)
        if (Status begun = writer->Begin(playback); !begun) {
            context.Fail(begun.error + "; nothing was written");
            return;
        }
    options.frame = [&](const vp::FrameRecord& frame) {
        for (auto& writer : writers)
            if (Status written = writer->Frame(playback, frame); !written) return written;
        return Status();
    };
    const Status played = vp::Play(engine, *rig.blender, rig.timeScale, *rig.character, timeline, options, playback);
    bar.Done();
    if (!played) {
        context.Fail(played.error + "; nothing was written");
        return;
    }
    for (auto& writer : writers)
        if (Status finished = writer->Finish(playback); !finished) {
            context.Fail(finished.error + "; nothing was written");
            return;
        }
    for (auto& writer : writers) {
        if (Status committed = writer->Commit(); !committed) context.Fail(committed.error);
        else context.Out() << "wrote " << writer->Path() << "\n";
    }
    context.Out() << vp::FormatSummary(vp::Summarize(playback, timeline));
}

}  // namespace

void RunPlay(Context& context, const PlayArgs& args) {
    if (!CheckArgs(context, args)) return;
    EngineInterface& engine = context.Engine();
    Scene scene(&engine);
    Status loaded = scene.Load(args.scene);
    for (const std::string& warning : loaded.warnings) context.Warn(warning);
    if (!loaded) {
        const Status kind = CheckLooksLikeScene(args.scene);
        context.Fail(kind ? loaded.error : kind.error);
        return;
    }
    Zyn_Kinebank* library = FindLibrary(context, scene, args.scene, args.library);
    if (!library) return;
    if (!vp::ReferenceObjectData(*library)) {
        context.Fail(args.scene + ": the motion library '" + library->GetChannelName() + "' has no reference set");
        return;
    }
    const vp::TimelineResult timeline = vp::ReadTimeline(args.timeline, vp::GroupNamesOf(*library));
    if (!timeline) {
        context.Err() << timeline.status.error << '\n';
        context.Fail((args.timeline == "-" ? std::string("standard input") : args.timeline) +
                     ": the timeline has errors; nothing was written");
        return;
    }
    const std::int64_t frames = FrameCount(args, timeline.timeline);
    if (frames > kMaxFrames) {
        context.Fail(std::to_string(frames) + " frames is more than " + std::to_string(kMaxFrames) + " at once");
        return;
    }
    PlayLibrary(context, *library, timeline.timeline, frames, args);
}

void AddPlayCommands(CLI::App& app, Context& context) {
    auto args = std::make_shared<PlayArgs>();
    CLI::App* play =
        app.add_subcommand("play", "Play a timeline through the blender and write what the character does");
    play->add_option("scene", args->scene, "Scene file with the motion library")->required();
    play->add_option("timeline", args->timeline,
                     "Timeline: one event per line, TIME OPERATION [GROUP] [VALUE] ('-': standard input)")
        ->required();
    play->add_option("--fps", args->fps, "Output frames per second")
        ->check(NumberIn(1, vp::FrameClock::kMaxFps, true))
        ->capture_default_str();
    // Without a default shown: not given, the length follows the timeline.
    auto* seconds =
        play->add_option("--seconds", args->seconds, "Length in seconds (default: 2 s after the last event)")
            ->check(NumberIn(0.001, 1e6, false))
            ->default_str("");
    play->add_option("--frames", args->frames, "Length in output frames")
        ->check(NumberIn(1, static_cast<double>(kMaxFrames), true))
        ->excludes(seconds)
        ->default_str("");
    play->add_option("--library", args->library, "Name of the motion library (or combiner) when the scene has several");
    play->add_option("--out", args->outputs,
                     "Output files, by extension: .gif (the skeleton, front and side; the camera follows the "
                     "figure), .glb or .gltf (glTF 2.0), "
                     ".csv (one row per frame and bone: frame, time, bone, parent; sx sy sz, rx ry rz rw, "
                     "tx ty tz: the bone's local scale, rotation quaternion and translation, relative to its "
                     "parent; m11...m44: its world matrix, row vectors, translation in m41 m42 m43; with root "
                     "motion on, offset_x offset_z offset_heading: where the character stands, which the world "
                     "matrices include), "
                     ".svg (the instructions' weights, shares and frames over time), "
                     ".html (a browser viewer; needs the npm package three, see scripts/deps.sh)")
        ->required()
        ->default_str("");
    play->add_option_function<std::string>(
            "--root-motion", [args](const std::string& value) { args->rootMotion = value == "on"; },
            "on (default): what the motions' root travels on the ground (x, z, turn) moves the character, "
            "weighted as the blend weights the root, and the pose's root stands at the character's place; "
            "off: the root moves as the motions give it")
        ->check(CLI::IsMember({"on", "off"}))
        ->default_str("on");
    play->add_flag("--quiet", args->quiet, "No progress bar");
    play->callback([&context, args] { RunPlay(context, *args); });
}

}  // namespace velmora::cli
