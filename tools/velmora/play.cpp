// velmora play SCENE TIMELINE [--fps 25] [--seconds S | --frames N]
//              [--library NAME] [--root-motion on|off] [--foot-lock on|off]
//              --out FILE... [--quiet]
//
// Loads a scene, finds its motion library, plays the timeline through a
// blender linked to it and writes what the character did, by the outputs'
// extensions (.gif, .glb, .gltf, .csv, .svg, .html). Nothing is written when the
// arguments, the scene or the timeline are wrong.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/velmora/commands.h"
#include "tools/velmora/play/foot_lock.h"
#include "tools/velmora/play/output.h"
#include "tools/velmora/play/player.h"
#include "tools/velmora/play_command.h"
#include "tools/velmora/play_session.h"
#include "tools/velmora/progress.h"

namespace velmora::cli {

namespace {

namespace vp = velmora::play;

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

// The thresholds of foot locking, as the option's help says them.
std::string FootLockHelp() {
    char text[640];
    std::snprintf(text, sizeof text,
                  "on (default): a foot the blended pose holds low and nearly still (less than %g %% of the "
                  "character's height above where it stands at rest, slower than %g %% of the height a second) "
                  "stays where it was set down until it rises above %g %%, moves faster than %g %% a second or "
                  "the pose takes it %g %% away; the leg reaches it, the knee bending as it did and the foot "
                  "turned as the pose turns it, and lets go over %g s; off: the feet go where the blend puts them",
                  100 * vp::kPlantHeight, 100 * vp::kPlantSpeed, 100 * vp::kLiftHeight, 100 * vp::kLiftSpeed,
                  100 * vp::kLiftDistance, vp::kFadeSeconds);
    return text;
}

}  // namespace

void RunPlay(Context& context, const PlayArgs& args) {
    if (!CheckArgs(context, args)) return;
    vp::SessionRequest request;
    request.scene = args.scene;
    request.timeline = args.timeline;
    request.fps = args.fps;
    request.seconds = args.seconds;
    request.frames = args.frames;
    request.library = args.library;
    request.rootMotion = args.rootMotion;
    request.footLock = args.footLock;
    request.skin = std::any_of(args.outputs.begin(), args.outputs.end(),
                               [](const std::string& out) { return vp::KindOf(out) == vp::OutputKind::Gif; });
    // Every output is written to its temporary file as the frames come; only
    // when all of them are complete are they put in place, so a command that
    // fails writes nothing.
    std::vector<std::unique_ptr<vp::OutputWriter>> writers;
    std::optional<ProgressBar> bar;
    vp::SessionHooks hooks;
    hooks.warning = [&](const std::string& warning) { context.Warn(warning); };
    hooks.details = [&](const std::string& lines) { context.Err() << lines << '\n'; };
    hooks.length = [&](const std::string& line) {
        if (!args.quiet) context.Out() << line;
    };
    hooks.begin = [&](const vp::Playback& playback, std::int64_t frames) {
        bar.emplace(context.Err(),
                    !args.quiet && isatty(STDERR_FILENO) != 0 &&
                        static_cast<double>(frames) > kProgressSeconds * args.fps,
                    ProgressBar::End::Keep);
        // Every output's temporary file first: one that cannot be made fails
        // the command before any playing.
        for (const std::string& out : args.outputs) {
            writers.push_back(vp::MakeWriter(out));
            if (Status opened = writers.back()->Open(); !opened)
                return Status::Failure(opened.error + "; nothing was written");
        }
        for (auto& writer : writers)
            if (Status begun = writer->Begin(playback); !begun)
                return Status::Failure(begun.error + "; nothing was written");
        return Status();
    };
    hooks.frame = [&](const vp::Playback& playback, const vp::FrameRecord& frame) {
        for (auto& writer : writers)
            if (Status written = writer->Frame(playback, frame); !written) return written;
        return Status();
    };
    hooks.progress = [&](std::int64_t done, std::int64_t total) { bar->Percent(done, total, "frames"); };
    const vp::SessionResult played = vp::PlaySession(context.Engine(), request, hooks);
    if (bar) bar->Done();
    if (!played) {
        context.Fail(played.error, played.exitCode);
        return;
    }
    const vp::Playback& playback = played.playback;
    for (auto& writer : writers)
        if (Status finished = writer->Finish(playback); !finished) {
            context.Fail(finished.error + "; nothing was written");
            return;
        }
    for (auto& writer : writers) {
        if (Status committed = writer->Commit(); !committed) context.Fail(committed.error);
        else if (!args.quiet) context.Out() << "wrote " << writer->Path() << "\n";
    }
    if (!args.quiet) context.Out() << vp::FormatSummary(vp::Summarize(playback, played.timeline));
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
        ->check(NumberIn(1, static_cast<double>(vp::kMaxFrames), true))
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
    play->add_option_function<std::string>(
            "--foot-lock", [args](const std::string& value) { args->footLock = value == "on"; }, FootLockHelp())
        ->check(CLI::IsMember({"on", "off"}))
        ->default_str("on");
    play->add_flag("--quiet", args->quiet,
                   "Print errors and warnings only (no progress bar, files written or summary)");
    play->callback([&context, args] { RunPlay(context, *args); });
}

}  // namespace velmora::cli
