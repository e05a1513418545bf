// velmora play SCENE TIMELINE [--fps 25] [--seconds S | --frames N]
//              [--library NAME] [--root-motion on|off] --out FILE... [--quiet]
//
// Loads a scene, finds its motion library, plays the timeline through a
// blender linked to it and writes what the character did, by the outputs'
// extensions (.gif, .glb, .gltf, .csv, .svg, .html). Nothing is written when the
// arguments, the scene or the timeline are wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
#include "tools/velmora/play/length.h"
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

// The file an output name is written to: absolute and cleaned, symbolic
// links followed (the writer writes through them), also a link to a file
// that is not there yet.
std::filesystem::path WrittenFile(const std::string& name) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path path = fs::absolute(name, error);
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++hops) {
        const fs::path target = fs::read_symlink(path, error);
        if (error) break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    const fs::path resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// Whether two output names are one file: the same file once links are
// followed, or one file under two names (hard links).
bool SameFile(const std::string& a, const std::string& b) {
    if (WrittenFile(a) == WrittenFile(b)) return true;
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Checks what can be checked before anything is loaded; mistakes of the
// command line are usage errors.
bool CheckArgs(Context& context, const PlayArgs& args) {
    if (args.outputs.empty()) {
        context.Fail("nothing to write: give at least one --out FILE (.gif, .glb, .gltf, .csv, .svg or .html)",
                     kExitUsage);
        return false;
    }
    for (const std::string& out : args.outputs)
        if (!vp::KindOf(out)) {
            context.Fail(out + ": unknown output kind (use .gif, .glb, .gltf, .csv, .svg or .html)", kExitUsage);
            return false;
        }
    // Written twice, the second would replace the first with the same bytes:
    // a slip of the command line.
    for (std::size_t i = 0; i < args.outputs.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (SameFile(args.outputs[j], args.outputs[i])) {
                context.Fail("--out " + args.outputs[i] +
                                 (args.outputs[i] == args.outputs[j]
                                      ? " is given twice"
                                      : " is the same file as --out " + args.outputs[j]) +
                                 ": give each output once",
                             kExitUsage);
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
        context.Fail("--fps must be 1 to " + std::to_string(vp::FrameClock::kMaxFps), kExitUsage);
        return false;
    }
    return true;
}

// The library the timeline plays: the one named, else the scene's only one.
// A name that fits none is refused with the scene's libraries and combiners,
// and the names near it.
Zyn_Kinebank* FindLibrary(Context& context, Scene& scene, const std::string& path, const std::string& name) {
    EngineInterface& engine = context.Engine();
    std::vector<Zyn_Kinebank*> found;
    std::vector<std::string> names, shown;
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
        const std::string own = channel->GetChannelName();
        names.push_back(own);
        shown.push_back((engine.IsTypeOf(type->typeGUID, kKinefuseType) ? "the combiner '" : "'") + own + "'");
        if (name.empty() || name == own) found.push_back(static_cast<Zyn_Kinebank*>(channel));
    }
    if (found.size() == 1) return found[0];
    std::string list;
    for (std::size_t i = 0; i < shown.size(); ++i)
        list += (i ? (i + 1 == shown.size() ? " and " : ", ") : "") + shown[i];
    if (names.empty()) {
        context.Fail(path + ": holds no motion library");
    } else if (found.empty()) {
        std::string near;
        for (const std::string& n : vp::NearNames(name, names, 3)) near += (near.empty() ? "'" : ", '") + n + "'";
        context.Fail(path + ": holds no motion library named '" + name + "'; it holds " + list +
                     (near.empty() ? "" : " (did you mean " + near + "?)"));
    } else {
        context.Fail(path + ": holds " + std::to_string(found.size()) + " motion libraries" +
                     (name.empty() ? " (" + list + ")" : " named '" + name + "'") + ": choose one with --library NAME");
    }
    return nullptr;
}

// The output frames to play: --frames, else --seconds, else the default
// length (length.h), found on a rig of its own and said with its reason.
// 0 after a failure.
std::int64_t FrameCount(Context& context, Zyn_Kinebank& library, const vp::Timeline& timeline,
                        const vp::Playback& playback, const PlayArgs& args) {
    if (args.frames > 0) return args.frames;
    if (args.seconds > 0) {
        const std::int64_t frames = std::max<std::int64_t>(1, std::llround(args.seconds * args.fps));
        if (frames <= kMaxFrames) return frames;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", args.seconds);
        context.Fail("--seconds " + std::string(seconds) + ": " + std::to_string(frames) + " frames is more than " +
                         std::to_string(kMaxFrames) + " at once",
                     kExitUsage);
        return 0;
    }
    EngineInterface& engine = context.Engine();
    vp::Rig trial;
    vp::PlayLength length;
    Status found = vp::BuildRig(engine, library, trial);
    if (found)
        found = vp::DefaultLength(engine, *trial.blender, trial.timeScale, timeline, args.fps, kMaxFrames, playback,
                                  length);
    if (!found) {
        context.Fail(found.error);
        return 0;
    }
    if (!args.quiet) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f s", static_cast<double>(length.frames) / args.fps);
        context.Out() << "length: " << seconds << ", " << length.frames
                      << (length.frames == 1 ? " frame: " : " frames: ") << length.why
                      << " (--seconds or --frames sets another)\n";
    }
    return length.frames;
}

// Plays a timeline on a library and writes the outputs; prints the summary.
// Every output is written to its temporary file as the frames come; only
// when all of them are complete are they put in place, so a command that
// fails writes nothing.
void PlayLibrary(Context& context, Zyn_Kinebank& library, const vp::Timeline& timeline, const vp::GroupNames& names,
                 const PlayArgs& args) {
    EngineInterface& engine = context.Engine();
    vp::Rig rig;
    if (Status built = vp::BuildRig(engine, library, rig); !built) {
        context.Fail(built.error);
        return;
    }
    vp::Playback playback = vp::StartPlayback(*rig.character, args.fps);
    for (const auto& name : names) playback.groupNames.push_back(name ? vp::ShortName(name->name) : "");
    const std::int64_t frames = FrameCount(context, library, timeline, playback, args);
    if (frames <= 0) return;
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
        else if (!args.quiet) context.Out() << "wrote " << writer->Path() << "\n";
    }
    if (!args.quiet) context.Out() << vp::FormatSummary(vp::Summarize(playback, timeline));
}

// Whether a file starts as a scene file does.
bool StartsLikeScene(const std::string& path) {
    std::error_code error;
    if (path == "-" || !std::filesystem::is_regular_file(path, error)) return false;
    char head[4] = {};
    std::ifstream(path, std::ios::binary).read(head, sizeof head);
    return std::string_view(head, sizeof head) == "VSCN";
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
        // The two files the other way round, told by what each holds.
        if (!kind && kind.error.find(": is a timeline") != std::string::npos && StartsLikeScene(args.timeline)) {
            context.Fail("the scene and the timeline are swapped: " + args.scene + " is a timeline and " +
                             args.timeline + " a scene file (velmora play SCENE TIMELINE)",
                         kExitUsage);
            return;
        }
        context.Fail(kind ? loaded.error : kind.error);
        return;
    }
    Zyn_Kinebank* library = FindLibrary(context, scene, args.scene, args.library);
    if (!library) return;
    if (!vp::ReferenceObjectData(*library)) {
        context.Fail(args.scene + ": the motion library '" + library->GetChannelName() + "' has no reference set");
        return;
    }
    // Motions are also named as `bank list` shows them, relative to the scene's folder.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(args.scene, error);
    const vp::GroupNames names =
        vp::GroupNamesOf(*library, error ? std::string() : absolute.lexically_normal().parent_path().string());
    const vp::TimelineResult timeline = vp::ReadTimeline(args.timeline, names);
    if (!timeline) {
        context.Err() << timeline.status.error << '\n';
        context.Fail((args.timeline == "-" ? std::string("standard input") : args.timeline) +
                     ": the timeline has errors; nothing was written");
        return;
    }
    for (const std::string& warning : timeline.status.warnings) context.Warn(warning);
    PlayLibrary(context, *library, timeline.timeline, names, args);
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
        play->add_option("--seconds", args->seconds,
                         "Length in seconds (default: until every instruction that ends by itself has ended, and "
                         "what is left looping has played one loop; the length chosen is printed)")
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
    play->add_flag("--quiet", args->quiet,
                   "Print errors and warnings only (no progress bar, files written or summary)");
    play->callback([&context, args] { RunPlay(context, *args); });
}

}  // namespace velmora::cli
