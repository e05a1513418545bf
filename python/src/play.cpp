// velmora.play: a timeline played on a scene's library, as `velmora play`
// plays it, into arrays rather than files. The whole playback runs with the
// GIL released, on an engine of its own bound to the calling thread, so
// plays on several threads run at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "host/engine/engine.h"
#include "python/src/bindings.h"
#include "tools/velmora/play_session.h"

namespace py = pybind11;

namespace velmora::python {

namespace {

namespace vp = velmora::play;

// An array over memory it owns from now on (no copy).
template <class T>
py::array_t<T> Own(std::vector<T>&& data, std::vector<py::ssize_t> shape) {
    // The vector moves to the heap so that its buffer outlives this call. The capsule becomes the
    // array's base object, and NumPy drops it with the last array or view over the buffer, which
    // deletes the vector. The caller's vector is left empty, so its size must be read before the
    // call.
    auto* held = new std::vector<T>(std::move(data));
    py::capsule owner(held, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(std::move(shape), held->data(), owner);
}

// The poses of every frame, filled as the frames come.
struct Poses {
    // `frames` and `bones` are the reserved extents and `filled` is the number of rows written so
    // far, never more than `frames`. All three start at 0, so Add drops what comes before Reserve.
    py::ssize_t frames = 0, bones = 0, filled = 0;
    std::vector<double> times;
    std::vector<float> world, rotations, translations, scales, placements;

    void Reserve(py::ssize_t frameCount, py::ssize_t boneCount) {
        frames = frameCount;
        bones = boneCount;
        // One slot per frame and bone, frame by frame; placements and times have no bone axis.
        // Everything starts at zero, so a bone that a frame doesn't supply reads as zeros, not as
        // an identity pose.
        const auto n = static_cast<std::size_t>(frames * bones);
        times.assign(static_cast<std::size_t>(frames), 0.0);
        world.assign(n * 16, 0.0f);
        rotations.assign(n * 4, 0.0f);
        translations.assign(n * 3, 0.0f);
        scales.assign(n * 3, 0.0f);
        placements.assign(static_cast<std::size_t>(frames) * 3, 0.0f);
    }

    void Add(const vp::FrameRecord& frame) {
        // A frame beyond the reserved count is dropped, since writing it would run past the end of
        // the vectors.
        if (filled >= frames) return;
        const auto f = static_cast<std::size_t>(filled++);
        times[f] = static_cast<double>(frame.milliseconds) / 1000.0;
        float* place = &placements[f * 3];
        place[0] = frame.placement.x;
        place[1] = frame.placement.z;
        place[2] = frame.placement.heading;
        // Extra bones in a frame are cut off here; without the limit they would spill into the
        // next frame's row.
        const std::size_t count = std::min<std::size_t>(frame.bones.size(), static_cast<std::size_t>(bones));
        for (std::size_t b = 0; b < count; ++b) {
            const vp::BoneSample& bone = frame.bones[b];
            // With 3 bones, bone 1 of frame 2 has slot 2 * 3 + 1 = 7: its matrix starts at float
            // 112 of `world`, its rotation at 28 and its translation at 21.
            const std::size_t at = f * static_cast<std::size_t>(bones) + b;
            std::memcpy(&world[at * 16], &bone.world.m[0][0], 16 * sizeof(float));
            float* r = &rotations[at * 4];
            r[0] = bone.rotation.x, r[1] = bone.rotation.y, r[2] = bone.rotation.z, r[3] = bone.rotation.w;
            float* t = &translations[at * 3];
            t[0] = bone.translation.x, t[1] = bone.translation.y, t[2] = bone.translation.z;
            float* s = &scales[at * 3];
            s[0] = bone.scale.x, s[1] = bone.scale.y, s[2] = bone.scale.z;
        }
    }
};

// Per frame and group: the weights and shares of the group's instructions,
// summed, and the motion frame of its first; NaN where none plays.
py::dict Groups(const vp::Playback& playback) {
    const auto frames = static_cast<py::ssize_t>(playback.frames.size());
    const auto groups = static_cast<py::ssize_t>(playback.groupNames.size());
    const auto n = static_cast<std::size_t>(frames * groups);
    const float none = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> weights(n, 0.0f), shares(n, 0.0f), motionFrames(n, none);
    // Parallel lists with one entry per instruction, in frame order, kept beside the summed tables
    // so that the single contributions stay visible.
    std::vector<std::int32_t> outputFrame, group;
    std::vector<float> weight, share, frame;
    for (std::size_t f = 0; f < playback.frames.size(); ++f)
        for (const vp::InstructionSample& i : playback.frames[f].instructions) {
            outputFrame.push_back(static_cast<std::int32_t>(f));
            group.push_back(i.group);
            weight.push_back(i.weight);
            share.push_back(i.share);
            frame.push_back(i.frame);
            // An instruction whose group is outside the name table stays in the lists above but
            // has no cell to be summed into.
            if (i.group < 0 || i.group >= groups) continue;
            const std::size_t at = f * static_cast<std::size_t>(groups) + static_cast<std::size_t>(i.group);
            weights[at] += i.weight;
            shares[at] += i.share;
            // NaN marks a cell that has no motion frame yet, so a later instruction adds to the
            // sums without replacing it. Weights 0.25 and 0.5 in one cell give 0.75, with the
            // frame of the 0.25 one.
            if (std::isnan(motionFrames[at])) motionFrames[at] = i.frame;
        }
    // Taken before the moves below, which empty the lists.
    const auto count = static_cast<py::ssize_t>(group.size());
    py::dict instructions;
    instructions["output_frame"] = Own(std::move(outputFrame), {count});
    instructions["group"] = Own(std::move(group), {count});
    instructions["weight"] = Own(std::move(weight), {count});
    instructions["share"] = Own(std::move(share), {count});
    instructions["frame"] = Own(std::move(frame), {count});
    py::list names;
    for (const std::string& name : playback.groupNames) names.append(Text(name));
    py::dict out;
    out["group_names"] = names;
    out["group_weights"] = Own(std::move(weights), {frames, groups});
    out["group_shares"] = Own(std::move(shares), {frames, groups});
    out["group_frames"] = Own(std::move(motionFrames), {frames, groups});
    out["instructions"] = instructions;
    return out;
}

// Fills a request, plays it with hooks that gather plain C++ data, and builds the Python objects
// only once the GIL is held again. pybind11 has already converted the arguments to C++ strings and
// numbers, so the playback can read them without touching Python.
py::dict Play(const std::string& scene, const std::string& timeline, const std::optional<std::string>& text, int fps,
              double seconds, std::int64_t frames, bool rootMotion, bool footLock, const std::string& library) {
    vp::SessionRequest request;
    request.scene = scene;
    request.timeline = timeline;
    request.timelineText = text;
    request.fps = fps;
    request.seconds = seconds;
    request.frames = frames;
    request.library = library;
    request.rootMotion = rootMotion;
    request.footLock = footLock;
    request.clips = false;  // no glTF here to carry the motions as authored
    // Declared outside the block below because the hooks fill these by reference and they are read
    // after it ends.
    Poses poses;
    std::vector<std::string> warnings, details;
    std::string length;
    vp::SessionResult result;
    {
        // Declared first, so it is destroyed last: the binding and then the engine go while the
        // GIL is still released. Nothing in this block, hooks included, may touch a Python object.
        py::gil_scoped_release released;
        EngineInterface engine;
        EngineBinding bound(&engine);
        engine.SetMessageSink([&warnings](MessageLevel level, const std::string& message) {
            if (level == MessageLevel::Warning || level == MessageLevel::Error)
                warnings.push_back(std::string(MessageLevelName(level)) + ": " + message);
        });
        vp::SessionHooks hooks;
        hooks.warning = [&](const std::string& warning) { warnings.push_back("warning: " + warning); };
        hooks.details = [&](const std::string& lines) { details.push_back(lines); };
        // Cuts the trailing newlines. For nothing but newlines the search gives npos, and npos + 1
        // wraps to 0, which leaves an empty string that becomes None below.
        hooks.length = [&](const std::string& line) { length = line.substr(0, line.find_last_not_of('\n') + 1); };
        // Must run before the first frame hook, as it sizes the arrays that Add writes into.
        hooks.begin = [&](const vp::Playback& playback, std::int64_t count) {
            poses.Reserve(static_cast<py::ssize_t>(count), playback.BoneCount());
            return Status();
        };
        hooks.frame = [&](const vp::Playback&, const vp::FrameRecord& frame) {
            poses.Add(frame);
            return Status();
        };
        result = vp::PlaySession(engine, request, hooks);
        // Detaches the lambda, so messages from the engine's teardown are not added to the
        // warnings.
        engine.SetMessageSink(nullptr);
    }
    // Comes before the result is checked, so a failed play passes on its warnings too.
    Warn(warnings);
    if (!result) {
        Failure failure{result.error, result.exitCode, ErrorKind::Failure, details};
        // Exit code 2 wins over everything else. Without details the scene's path decides the
        // kind. With details the timeline is at fault: timeline text that was passed in, even
        // empty, gives Timeline without looking at the path, and otherwise only a missing timeline
        // file gives MissingFile.
        if (result.exitCode == 2) failure.kind = ErrorKind::Refused;
        else if (details.empty()) failure.kind = KindOf(1, scene);
        else if (text || KindOf(1, timeline) != ErrorKind::MissingFile) failure.kind = ErrorKind::Timeline;
        else failure.kind = ErrorKind::MissingFile;
        Raise(failure);
    }
    const vp::Playback& playback = result.playback;
    // The shapes use the frames that came, not those reserved. With 100 reserved, 60 filled and 30
    // bones, `world` is 60 x 30 x 4 x 4 over the front of its buffer; the frame is the outermost
    // axis, so the unused rows are simply left off the end.
    const py::ssize_t f = poses.filled, b = poses.bones;
    py::list names;
    std::vector<std::int32_t> parents;
    for (int i = 0; i < playback.BoneCount(); ++i) {
        names.append(Text(playback.BoneName(i)));
        parents.push_back(playback.Parent(i));
    }
    py::dict out = Groups(playback);
    out["fps"] = playback.fps;
    out["root_motion"] = playback.rootMotion;
    out["length"] = length.empty() ? py::object(py::none()) : py::object(Text(length));
    out["bone_names"] = names;
    out["parents"] = Own(std::move(parents), {static_cast<py::ssize_t>(playback.BoneCount())});
    out["times"] = Own(std::move(poses.times), {f});
    out["world"] = Own(std::move(poses.world), {f, b, py::ssize_t{4}, py::ssize_t{4}});
    out["rotations"] = Own(std::move(poses.rotations), {f, b, py::ssize_t{4}});
    out["translations"] = Own(std::move(poses.translations), {f, b, py::ssize_t{3}});
    out["scales"] = Own(std::move(poses.scales), {f, b, py::ssize_t{3}});
    out["placements"] = Own(std::move(poses.placements), {f, py::ssize_t{3}});
    return out;
}

}  // namespace

void RegisterPlay(py::module_& m) {
    // No argument has a default, so the Python caller passes all nine; None for `text` arrives as
    // an empty optional.
    m.def("_play", &Play, py::arg("scene"), py::arg("timeline"), py::arg("text"), py::arg("fps"), py::arg("seconds"),
          py::arg("frames"), py::arg("root_motion"), py::arg("foot_lock"), py::arg("library"));
}

}  // namespace velmora::python
