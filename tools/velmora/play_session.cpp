/*
 * Turns a scene file and a timeline into a recorded playback. PlaySession loads the scene, picks
 * the one library to play, parses the timeline against that library's group names and passes both
 * on to be played. PlayLibrary builds the rig, settles the number of frames and runs the player,
 * where each recorded frame goes through root motion, then the foot lock, then the caller's frame
 * hook. The helpers report trouble through a shared Failure, whose empty error text means success,
 * and PlaySession turns a filled one into the result's error and exit code.
 */
#include "tools/velmora/play_session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinefuse/combiner.h"
#include "host/scene/scene.h"
#include "host/scene/unknown_channel.h"
#include "tools/velmora/play/clips.h"
#include "tools/velmora/play/foot_lock.h"
#include "tools/velmora/play/length.h"
#include "tools/velmora/play/player.h"
#include "tools/velmora/play/rig.h"
#include "tools/velmora/play/root_motion.h"
#include "tools/velmora/scene_kind.h"

namespace velmora::play {

namespace {

// For requests that can't be met as asked: too long a --seconds, or scene and timeline swapped.
// Other failures keep the 1 that Failure starts with.
constexpr int kExitUsage = 2;

// Braces around a text alone, as in failure = {text}, give exit code 1; a usage error names its
// code as second value.
struct Failure {
    std::string error;
    int exitCode = 1;
};

// Whether a file starts as a scene file does.
bool StartsLikeScene(const std::string& path) {
    // With an error code, is_regular_file returns false for a missing path instead of throwing.
    std::error_code error;
    if (path == "-" || !std::filesystem::is_regular_file(path, error)) return false;
    // Zeroed so that a file shorter than four bytes leaves NULs behind and compares unequal.
    char head[4] = {};
    std::ifstream(path, std::ios::binary).read(head, sizeof head);
    return std::string_view(head, sizeof head) == "VSCN";
}

// The library the timeline plays: the one named, else the scene's only one.
// A name that fits none is refused with the scene's libraries and combiners,
// and the names near it.
Zyn_Kinebank* FindLibrary(EngineInterface& engine, Scene& scene, const std::string& path, const std::string& name,
                          Failure& failure) {
    std::vector<Zyn_Kinebank*> found;
    std::vector<std::string> names, shown;
    for (Orn_Channel* channel : scene.GetChannels()) {
        // A library whose plug-in cannot be loaded is kept as a placeholder: say why.
        if (auto* unknown = dynamic_cast<UnknownChannel*>(channel)) {
            // Without a requested name, a single library or combiner that cannot be loaded ends
            // the search, even when another one loads; with a name, only the placeholder of that
            // name does.
            const GUID& saved = unknown->GetSavedType();
            if ((saved == kKinebankType || saved == kKinefuseType) &&
                (name.empty() || name == channel->GetChannelName())) {
                failure = {path + ": the motion library '" + channel->GetChannelName() +
                           "' cannot be loaded: " + unknown->GetReason()};
                return nullptr;
            }
            continue;
        }
        const ChannelType* type = channel->GetChannelType();
        if (!type || !engine.IsTypeOf(type->typeGUID, kKinebankType)) continue;
        const std::string own = channel->GetChannelName();
        names.push_back(own);
        shown.push_back((engine.IsTypeOf(type->typeGUID, kKinefuseType) ? "the combiner '" : "'") + own + "'");
        // The IsTypeOf test above is what makes this static_cast valid, so it has to stay ahead of
        // it.
        if (name.empty() || name == own) found.push_back(static_cast<Zyn_Kinebank*>(channel));
    }
    // None or several matches fall through to the messages below. Two libraries of the same name
    // both match, so a name alone may still be ambiguous.
    if (found.size() == 1) return found[0];
    // Three entries read "'A', 'B' and 'C'": the comma goes before the second, and "and" before
    // the last.
    std::string list;
    for (std::size_t i = 0; i < shown.size(); ++i)
        list += (i ? (i + 1 == shown.size() ? " and " : ", ") : "") + shown[i];
    if (names.empty()) {
        failure = {path + ": holds no motion library"};
    } else if (found.empty()) {
        std::string near;
        for (const std::string& n : NearNames(name, names, 3)) near += (near.empty() ? "'" : ", '") + n + "'";
        failure = {path + ": holds no motion library named '" + name + "'; it holds " + list +
                   (near.empty() ? "" : " (did you mean " + near + "?)")};
    } else {
        failure = {path + ": holds " + std::to_string(found.size()) + " motion libraries" +
                   (name.empty() ? " (" + list + ")" : " named '" + name + "'") + ": choose one with --library NAME"};
    }
    return nullptr;
}

// The output frames to play: --frames, else --seconds, else the default
// length (length.h), found on a rig of its own and said with its reason.
// 0 after a failure.
std::int64_t FrameCount(EngineInterface& engine, Zyn_Kinebank& library, const Timeline& timeline,
                        const Playback& playback, const SessionRequest& request, const SessionHooks& hooks,
                        Failure& failure) {
    if (request.frames > 0) return request.frames;
    if (request.seconds > 0) {
        // Rounded to the nearest frame, but at least one: at 25 fps, 2.5 s is 62.5 and gives 63
        // frames, while 0.01 s is 0.25, rounds to 0 and is raised to 1.
        const std::int64_t frames = std::max<std::int64_t>(1, std::llround(request.seconds * request.fps));
        if (frames <= kMaxFrames) return frames;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", request.seconds);
        failure = {"--seconds " + std::string(seconds) + ": " + std::to_string(frames) + " frames is more than " +
                       std::to_string(kMaxFrames) + " at once",
                   kExitUsage};
        return 0;
    }
    // Separate from the rig in PlayLibrary, so that finding the length leaves the one that is
    // played untouched.
    Rig trial;
    PlayLength length;
    Status found = BuildRig(engine, library, trial);
    if (found)
        found = DefaultLength(engine, *trial.blender, trial.timeScale, timeline, request.fps, kMaxFrames, playback,
                              length);
    if (!found) {
        failure = {found.error};
        return 0;
    }
    // Reached for a default length only, since a requested one has returned above. 62 frames at 25
    // fps read "2.48 s, 62 frames: "; the cast keeps the division from dropping the fraction.
    if (hooks.length) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.2f s", static_cast<double>(length.frames) / request.fps);
        hooks.length("length: " + std::string(seconds) + ", " + std::to_string(length.frames) +
                     (length.frames == 1 ? " frame: " : " frames: ") + length.why +
                     " (--seconds or --frames sets another)\n");
    }
    return length.frames;
}

// Plays a timeline on a library into `result`, handing every frame to the hooks.
void PlayLibrary(EngineInterface& engine, Zyn_Kinebank& library, const GroupNames& names,
                 const SessionRequest& request, const SessionHooks& hooks, SessionResult& result, Failure& failure) {
    Rig rig;
    if (Status built = BuildRig(engine, library, rig); !built) {
        failure = {built.error};
        return;
    }
    // A reference into the result, so the record is filled in place and the caller gets it without
    // a copy.
    Playback& playback = result.playback;
    playback = StartPlayback(*rig.character, request.fps);
    // A missing group still adds an empty name, which keeps the position in groupNames equal to
    // the group index.
    for (const auto& name : names) playback.groupNames.push_back(name ? ShortName(name->name) : "");
    const std::int64_t frames = FrameCount(engine, library, result.timeline, playback, request, hooks, failure);
    // FrameCount has already filled the failure when it returns 0.
    if (frames <= 0) return;
    if (request.clips) playback.clips = MotionClips(library, playback, static_cast<int>(kMaxFrames));

    PlayOptions options;
    options.fps = request.fps;
    options.frames = frames;
    options.skin = request.skin;
    options.keepPoses = false;
    options.progress = hooks.progress;
    // Root motion completes each frame before the hooks see it.
    RootMotion rootMotion(playback, request.rootMotion);
    playback.rootMotion = request.rootMotion;
    // Then the planted feet keep their place in the world it moved them to.
    std::optional<FootLock> footLock;
    if (request.footLock) footLock.emplace(playback);
    // Captures the rig, rootMotion and footLock by reference: they are declared outside so that
    // one of each serves the whole playback, and they must outlive the Play call below.
    options.recorded = [&](FrameRecord& frame) {
        rootMotion.Apply(*rig.blender, frame);
        if (footLock) footLock->Apply(frame);
    };
    if (hooks.begin)
        if (Status begun = hooks.begin(playback, frames); !begun) {
            failure = {begun.error};
            return;
        }
    // Without a frame hook, a default Status lets the playback go on.
    options.frame = [&](const FrameRecord& frame) { return hooks.frame ? hooks.frame(playback, frame) : Status(); };
    if (Status played = Play(engine, *rig.blender, rig.timeScale, *rig.character, result.timeline, options, playback);
        !played)
        failure = {played.error + "; nothing was written"};
}

}  // namespace

SessionResult PlaySession(EngineInterface& engine, const SessionRequest& request, const SessionHooks& hooks) {
    SessionResult result;
    Failure failure;
    // Moves the result out, so each use must return at once; result must not be read afterwards.
    auto fail = [&](Failure f) {
        result.error = std::move(f.error);
        result.exitCode = f.exitCode;
        return std::move(result);
    };
    // The library found below is one of this scene's channels, so the scene has to stay alive
    // until playing ends.
    Scene scene(&engine);
    Status loaded = scene.Load(request.scene);
    // Passed on before the load is checked, so warnings are heard even when loading failed.
    if (hooks.warning)
        for (const std::string& warning : loaded.warnings) hooks.warning(warning);
    if (!loaded) {
        // Only asked after a failed load, to find a clearer reason than the loader's. The swap
        // test searches for the wording of that message, so changing the text in
        // CheckLooksLikeScene would lose the hint.
        const Status kind = cli::CheckLooksLikeScene(request.scene);
        // The two files the other way round, told by what each holds.
        if (!kind && kind.error.find(": is a timeline") != std::string::npos && !request.timelineText &&
            StartsLikeScene(request.timeline))
            return fail({"the scene and the timeline are swapped: " + request.scene + " is a timeline and " +
                             request.timeline + " a scene file (velmora play SCENE TIMELINE)",
                         kExitUsage});
        return fail({kind ? loaded.error : kind.error});
    }
    Zyn_Kinebank* library = FindLibrary(engine, scene, request.scene, request.library, failure);
    if (!library) return fail(failure);
    if (!ReferenceObjectData(*library))
        return fail({request.scene + ": the motion library '" + library->GetChannelName() + "' has no reference set"});
    // Motions are also named as `bank list` shows them, relative to the scene's folder.
    std::error_code error;
    // If the absolute path cannot be found, the names are made with an empty folder instead of
    // ending the session.
    const std::filesystem::path absolute = std::filesystem::absolute(request.scene, error);
    const GroupNames names =
        GroupNamesOf(*library, error ? std::string() : absolute.lexically_normal().parent_path().string());
    const TimelineResult timeline = request.timelineText
                                        ? ParseTimelineFile(*request.timelineText, request.timeline, names)
                                        : ReadTimeline(request.timeline, names);
    if (!timeline) {
        // The full list of errors, one a line, goes to the hook; the result's error carries only a
        // one-line summary.
        if (hooks.details) hooks.details(timeline.error);
        return fail({(request.timeline == "-" && !request.timelineText ? std::string("standard input")
                                                                         : request.timeline) +
                     ": the timeline has errors; nothing was written"});
    }
    if (hooks.warning)
        for (const std::string& warning : timeline.warnings) hooks.warning(warning);
    // Must be set before PlayLibrary, which reads the timeline from the result.
    result.timeline = timeline.value;
    PlayLibrary(engine, *library, names, request, hooks, result, failure);
    if (!failure.error.empty()) return fail(failure);
    return result;
}

}  // namespace velmora::play
