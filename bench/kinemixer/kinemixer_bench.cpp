// The blender's GetMatrix for every bone of a 64- or 200-bone character per
// rendered frame, with 4 playing instructions in 2 priorities (one masked to half the
// bones), through the real plug-ins: the engine makes the library and the
// blender from their files, the library imports its motions from X files,
// and the tick-count channel is advanced per frame. Stepped at 25 and at 60
// rendered frames per second.
//
// In the same run, a reference kernel does the same arithmetic on the same
// keys in the plain way, with the baseline pose math: the previous sampling
// (a key search on every call), double-precision slerp and decomposition,
// compose then decompose, no virtual calls and no library. Counters: ns per bone and ns per bone and instruction.
//
// Against the previous blender (bench/baseline/previous_blender.h, built into
// this program): the same rigs and the sample character (22 bones: walk and
// idle, the wave masked to the upper body), and the fixed cost of a frame.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/baseline/blend_reference.h"
#include "bench/baseline/compare.h"
#include "bench/baseline/pose_reference.h"
#include "bench/baseline/previous_blender.h"
#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"
#include "host/xfile/xfile.h"

namespace {

namespace fs = std::filesystem;
namespace xf = velmora::xfile;

constexpr int kInstructions = 4;
constexpr std::uint32_t kTicksPerFrame = dx8::kTicksPerFrame;
// Motion lengths in frames; a key every second frame on every track.
constexpr int kLengths[kInstructions] = {30, 44, 60, 76};
constexpr int kPriorities[kInstructions] = {0, 0, 1, 1};
constexpr float kWeights[kInstructions] = {1.0f, 0.5f, 0.75f, 0.5f};
constexpr bool kMasked[kInstructions] = {false, false, true, false};

// Bone b hangs below bone (b - 1) / 2: a binary tree.
xf::Frame Skeleton(int bone, int bones) {
    xf::Frame frame;
    frame.name = "Bone" + std::to_string(bone);
    D3DXMatrixTranslation(&frame.transform, 0.0f, 0.1f, 0.02f * static_cast<float>(bone % 3));
    for (int child : {2 * bone + 1, 2 * bone + 2})
        if (child < bones) frame.children.push_back(Skeleton(child, bones));
    return frame;
}

xf::Document Motion(int motion, int bones) {
    xf::Document doc;
    doc.frames.push_back(Skeleton(0, bones));
    xf::AnimationSet& set = doc.animationSets.emplace_back();
    set.name = "Motion" + std::to_string(motion);
    for (int bone = 0; bone < bones; ++bone) {
        xf::Animation& animation = set.animations.emplace_back();
        animation.frameName = "Bone" + std::to_string(bone);
        for (int frame = 0; frame <= kLengths[motion]; frame += 2) {
            const std::uint32_t tick = static_cast<std::uint32_t>(frame) * kTicksPerFrame;
            const float phase = 0.1f * static_cast<float>(frame + bone + 7 * motion);
            D3DXQUATERNION q;
            const D3DXVECTOR3 axis(std::sin(phase), 1.0f, 0.3f * static_cast<float>(motion));
            D3DXQuaternionRotationAxis(&q, &axis, 0.4f * std::cos(phase));
            animation.rotationKeys.push_back({tick, q});
            animation.scaleKeys.push_back({tick, D3DXVECTOR3(1.0f, 1.0f + 0.05f * std::sin(phase), 1.0f)});
            animation.positionKeys.push_back({tick, D3DXVECTOR3(0.01f * std::cos(phase), 0.1f, 0.02f)});
        }
    }
    return doc;
}

// The library and blender plug-ins with the motions playing; owned by the engine.
struct PluginRig {
    EngineInterface engine;
    EngineBinding binding{&engine};
    Zyn_Kinebank* library = nullptr;
    Zyn_Kinemixer* blender = nullptr;
    int bones = 0;
    bool ok = false;

    explicit PluginRig(int boneCount) : bones(boneCount) {
        engine.SetPluginSearchPath({VELMORA_PLUGIN_BUILD_DIR});
        engine.SetMessageSink([](MessageLevel, const std::string&) {});
        const fs::path dir = fs::temp_directory_path() / ("kinemixer-bench-" + std::to_string(getpid()));
        fs::create_directories(dir);
        library = static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0));
        blender = static_cast<Zyn_Kinemixer*>(engine.CreateChannelOfType(kKinemixerType, 0, 0));
        if (!library || !blender) return;
        for (int m = 0; m < kInstructions; ++m) {
            const std::string path = (dir / ("motion" + std::to_string(m) + ".x")).string();
            if (!xf::WriteFile(Motion(m, bones), path)) return;
            if (m == 0 && !library->SetReferenceSet(path.c_str())) return;
            if (!library->AddNewMotionFromXFile(path.c_str(), -1)) return;
        }
        fs::remove_all(dir);
        library->AddDummySet("Half");
        for (int bone = 0; bone < bones; bone += 2) library->GetDummySet(1)->SetMatrixActive(bone, false);
        blender->SetChild(library, 1, 0);
        for (int m = 0; m < kInstructions; ++m) {
            library->AddNewMotionDummyGroup(m, kMasked[m] ? 1 : 0);
            library->GetMotionDummyGroup(m)->SetLooping(true);
            library->GetMotionDummyGroup(m)->priority = kPriorities[m];
            blender->AddInstruction(m);
            blender->SetInstructionBlendingModifier(m, kWeights[m]);
        }
        ok = blender->GetInstructionCount() == kInstructions;
    }
};

// ------------------------------------------------------------ reference kernel

// The baseline pose math: the previous interpolate set sampling (a key search
// on every call, double-precision slerp, compose), the double-precision
// decomposition and slerp. Scale and translation are interpolated per
// component in float, as the blender does.
D3DXVECTOR3 Lerp(const D3DXVECTOR3& a, const D3DXVECTOR3& b, float t) {
    return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)};
}

struct Record {
    D3DXQUATERNION rotation;
    D3DXVECTOR3 translation, scale;
    float weight;
    int priority;
};

Record Mix(const Record& a, const Record& b, float t) {
    Record c = a;
    c.translation = Lerp(a.translation, b.translation, t);
    c.scale = Lerp(a.scale, b.scale, t);
    pose_reference::Slerp(&c.rotation, &a.rotation, &b.rotation, t);
    return c;
}

struct Kernel {
    struct Playing {
        pose_reference::Sampler sampler;
        float length, frame, weight;
        int priority;
        std::vector<bool> active;
    };
    std::vector<Playing> playing;
    std::vector<Record> records;

    explicit Kernel(PluginRig& rig) {
        for (int m = 0; m < kInstructions; ++m) {
            MotionSet* motion = rig.library->GetMotion(m);
            Playing p{pose_reference::Sampler(*motion->GetInterpolateSet()),
                      motion->length,
                      0.0f,
                      kWeights[m],
                      kPriorities[m],
                      {}};
            for (int bone = 0; bone < rig.bones; ++bone) p.active.push_back(!kMasked[m] || bone % 2 != 0);
            playing.push_back(std::move(p));
        }
    }

    void Advance(float milliseconds) {
        for (Playing& p : playing) {
            p.frame += 0.025f * milliseconds;
            if (p.frame > p.length) p.frame -= p.length;
        }
    }

    D3DXMATRIX Bone(int bone) {
        records.clear();
        for (Playing& p : playing) {
            if (!p.active[static_cast<std::size_t>(bone)]) continue;
            const D3DXMATRIX m = p.sampler.GetMatrixFromTime(p.frame, bone);
            Record r{p.sampler.GetCurrentSlerpQuaterion(bone), {}, {}, p.weight, p.priority};
            pose_reference::Decompose(&r.scale, nullptr, &r.translation, &m);
            records.push_back(r);
        }
        std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
            return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
        });
        for (std::size_t k = 0; k + 1 < records.size();) {
            if (records[k].priority != records[k + 1].priority) {
                ++k;
                continue;
            }
            const Record &a = records[k], &b = records[k + 1];
            Record c = Mix(a, b, b.weight == 0 ? 0 : b.weight / (a.weight + b.weight));
            c.weight = (a.weight + b.weight) * 0.5f;
            records[k] = c;
            records.erase(records.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        }
        while (records.size() > 1) {
            records[0] = Mix(records[0], records[1], records[1].weight);
            records.erase(records.begin() + 1);
        }
        D3DXMATRIX out;
        D3DXMatrixTransformation(&out, nullptr, nullptr, &records[0].scale, nullptr, &records[0].rotation,
                                 &records[0].translation);
        return out;
    }
};

void Report(benchmark::State& state, int bones) {
    state.counters["ns/bone"] =
        benchmark::Counter(static_cast<double>(bones) / 1e9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ns/bone-instr"] =
        benchmark::Counter(static_cast<double>(bones * kInstructions) / 1e9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// One rendered frame of the plug-in: the tick-count channel advanced, then
// every bone requested once.
void PluginFrame(PluginRig& rig, std::uint32_t milliseconds) {
    rig.engine.BeginFrame(milliseconds);
    for (int bone = 0; bone < rig.bones; ++bone) benchmark::DoNotOptimize(rig.blender->GetMatrix(bone));
}

// args: milliseconds per rendered frame, bones.
void BM_Blender(benchmark::State& state) {
    PluginRig rig(static_cast<int>(state.range(1)));
    if (!rig.ok) {
        state.SkipWithError("the plug-ins or the motions could not be set up");
        return;
    }
    const auto milliseconds = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) PluginFrame(rig, milliseconds);
    Report(state, rig.bones);
}
BENCHMARK(BM_Blender)->ArgNames({"ms", "bones"})->ArgsProduct({{40, 17}, {64, 200}});

void BM_ReferenceKernel(benchmark::State& state) {
    PluginRig rig(static_cast<int>(state.range(1)));
    if (!rig.ok) {
        state.SkipWithError("the plug-ins or the motions could not be set up");
        return;
    }
    Kernel kernel(rig);
    const auto milliseconds = static_cast<float>(state.range(0));
    for (auto _ : state) {
        kernel.Advance(milliseconds);
        for (int bone = 0; bone < rig.bones; ++bone) benchmark::DoNotOptimize(kernel.Bone(bone));
    }
    Report(state, rig.bones);
}
BENCHMARK(BM_ReferenceKernel)->ArgNames({"ms", "bones"})->ArgsProduct({{40, 17}, {64, 200}});

// Both in one run, in alternating blocks of frames, so that they see the same
// machine load: new_ns and baseline_ns per bone, speedup = kernel / plug-in.
// Blocks of 64 frames, so that refilling the caches after the other side's
// block weighs little.
void BM_BlenderAgainstKernel(benchmark::State& state) {
    PluginRig rig(static_cast<int>(state.range(1)));
    if (!rig.ok) {
        state.SkipWithError("the plug-ins or the motions could not be set up");
        return;
    }
    Kernel kernel(rig);
    const auto milliseconds = static_cast<std::uint32_t>(state.range(0));
    bench_compare::RunSideBySide(
        state, rig.bones, 64, [&] { PluginFrame(rig, milliseconds); },
        [&] {
            kernel.Advance(static_cast<float>(milliseconds));
            for (int bone = 0; bone < rig.bones; ++bone) benchmark::DoNotOptimize(kernel.Bone(bone));
        });
}
BENCHMARK(BM_BlenderAgainstKernel)->ArgNames({"ms", "bones"})->ArgsProduct({{40, 17}, {64, 200}});

// The plug-in's pose of a frame against the previous bone-by-bone evaluation
// through the same virtual calls (bench/baseline/blend_reference.h), on the
// same blender: speedup = per bone / pose. The per-bone side reads the frame
// the pose side advanced to.
void BM_PoseAgainstPerBone(benchmark::State& state) {
    PluginRig rig(static_cast<int>(state.range(1)));
    if (!rig.ok) {
        state.SkipWithError("the plug-ins or the motions could not be set up");
        return;
    }
    const auto milliseconds = static_cast<std::uint32_t>(state.range(0));
    bench_compare::RunSideBySide(
        state, rig.bones, 64, [&] { PluginFrame(rig, milliseconds); },
        [&] {
            for (int bone = 0; bone < rig.bones; ++bone)
                benchmark::DoNotOptimize(blend_reference::BlendBone(*rig.blender, bone));
        });
}
BENCHMARK(BM_PoseAgainstPerBone)->ArgNames({"ms", "bones"})->ArgsProduct({{40, 17}, {64, 200}});

}  // namespace

// ------------------------------------------------------------ against the previous blender

namespace {

// The sample character as the demo plays it: the walk and the idle at
// priority 0 and the wave at priority 5 on the upper body (the bones from
// the spine down), all looping. Both blenders (the plug-in's and the
// previous one built into this benchmark) play the same library.
struct SampleRig {
    EngineInterface engine;
    EngineBinding binding{&engine};
    Zyn_Kinebank* library = nullptr;
    Zyn_Kinemixer* blender = nullptr;
    std::unique_ptr<previous_blender::Zyn_Kinemixer> previous;
    int bones = 0;
    bool ok = false;

    // `maskEverything`: every group plays over a dummy set with no bone
    // active, so that a frame is its fixed cost alone.
    explicit SampleRig(bool maskEverything = false) {
        engine.SetPluginSearchPath({VELMORA_PLUGIN_BUILD_DIR});
        engine.SetMessageSink([](MessageLevel, const std::string&) {});
        const std::string dir = VELMORA_SOURCE_DIR "/examples/sample/";
        library = static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0));
        blender = static_cast<Zyn_Kinemixer*>(engine.CreateChannelOfType(kKinemixerType, 0, 0));
        if (!library || !blender || !library->SetReferenceSet((dir + "character.x").c_str())) return;
        for (const char* motion : {"walk.x", "wave.x", "idle.x"})
            if (!library->AddNewMotionFromXFile((dir + motion).c_str(), -1)) return;
        const auto& tracks = library->GetReferenceSet()->GetInterpolateSet()->GetTracks();
        bones = static_cast<int>(tracks.size());
        library->AddDummySet("Upper Body");
        library->AddDummySet("Nothing");
        for (int b = 0; b < bones; ++b) {
            bool upper = false;
            for (int at = b; at >= 0 && !upper; at = tracks[static_cast<std::size_t>(at)].parent)
                upper = tracks[static_cast<std::size_t>(at)].name == "Spine";
            library->GetDummySet(1)->SetMatrixActive(b, upper);
            library->GetDummySet(2)->SetMatrixActive(b, false);
        }
        constexpr int kPriority[3] = {0, 5, 0};
        constexpr float kWeight[3] = {1.0f, 1.0f, 0.5f};
        for (int m = 0; m < 3; ++m) {
            library->AddNewMotionDummyGroup(m, maskEverything ? 2 : m == 1 ? 1 : 0);
            library->GetMotionDummyGroup(m)->SetLooping(true);
            library->GetMotionDummyGroup(m)->priority = kPriority[m];
        }
        previous = std::make_unique<previous_blender::Zyn_Kinemixer>();
        for (auto* channel : {static_cast<Zyn_DX8_MatrixInterpolateSet*>(blender),
                              static_cast<Zyn_DX8_MatrixInterpolateSet*>(previous.get())})
            if (!channel->SetChild(library, 1, 0)) return;
        for (int m = 0; m < 3; ++m) {
            blender->AddInstruction(m);
            blender->SetInstructionBlendingModifier(m, kWeight[m]);
            previous->AddInstruction(m);
            previous->SetInstructionBlendingModifier(m, kWeight[m]);
        }
        ok = bones == 22 && blender->GetInstructionCount() == 3 && previous->GetInstructionCount() == 3;
    }
    ~SampleRig() {
        if (previous) previous->SetChild(nullptr, 1, 0);
    }
};

// One rendered frame of a blender: the frame begun, every bone asked once.
template <class Blender>
void Frame(EngineInterface& engine, Blender& blender, int bones, std::uint32_t milliseconds) {
    engine.BeginFrame(milliseconds);
    for (int bone = 0; bone < bones; ++bone) benchmark::DoNotOptimize(blender.GetMatrix(bone));
}

// The plug-in's blender against the previous one on the sample character:
// speedup = previous / now. args: milliseconds per rendered frame (0: play
// paused, every frame the pose of the one before).
void BM_SampleAgainstPrevious(benchmark::State& state) {
    SampleRig rig;
    if (!rig.ok) {
        state.SkipWithError("the sample could not be set up");
        return;
    }
    const auto milliseconds = static_cast<std::uint32_t>(state.range(0));
    bench_compare::RunSideBySide(
        state, rig.bones, 64, [&] { Frame(rig.engine, *rig.blender, rig.bones, milliseconds); },
        [&] { Frame(rig.engine, *rig.previous, rig.bones, milliseconds); });
}
BENCHMARK(BM_SampleAgainstPrevious)->ArgName("ms")->Arg(40)->Arg(17)->Arg(0);

// The fixed cost of a frame on its own (instruction advance, change
// detection, the library's look-ups, one bone asked) on the sample with every
// bone masked, against a whole frame of the sample: fraction = fixed / whole,
// for the plug-in's blender ("now") and for the previous one. Per frame, not
// per bone. args: milliseconds per rendered frame.
void BM_FrameFixedCost(benchmark::State& state) {
    SampleRig fixed(true), whole;
    if (!fixed.ok || !whole.ok) {
        state.SkipWithError("the sample could not be set up");
        return;
    }
    const auto milliseconds = static_cast<std::uint32_t>(state.range(0));
    using Clock = std::chrono::steady_clock;
    double seconds[4] = {};
    constexpr int kBlock = 64;
    auto time = [](double& total, auto&& step) {
        const auto t0 = Clock::now();
        for (int s = 0; s < kBlock; ++s) step();
        total += std::chrono::duration<double>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        time(seconds[0], [&] { Frame(fixed.engine, *fixed.blender, 1, milliseconds); });
        time(seconds[1], [&] { Frame(whole.engine, *whole.blender, whole.bones, milliseconds); });
        time(seconds[2], [&] { Frame(fixed.engine, *fixed.previous, 1, milliseconds); });
        time(seconds[3], [&] { Frame(whole.engine, *whole.previous, whole.bones, milliseconds); });
    }
    const double frames = static_cast<double>(state.iterations()) * kBlock;
    if (frames <= 0.0 || seconds[1] <= 0.0 || seconds[3] <= 0.0) return;
    state.counters["fixed_ns"] = seconds[0] * 1e9 / frames;
    state.counters["frame_ns"] = seconds[1] * 1e9 / frames;
    state.counters["fraction"] = seconds[0] / seconds[1];
    state.counters["previous_fixed_ns"] = seconds[2] * 1e9 / frames;
    state.counters["previous_frame_ns"] = seconds[3] * 1e9 / frames;
    state.counters["previous_fraction"] = seconds[2] / seconds[3];
}
BENCHMARK(BM_FrameFixedCost)->ArgName("ms")->Arg(40)->Arg(17);

// The plug-in's blender against the previous one on the rigs of
// BM_BlenderAgainstKernel: speedup = previous / now.
void BM_BlenderAgainstPrevious(benchmark::State& state) {
    PluginRig rig(static_cast<int>(state.range(1)));
    if (!rig.ok) {
        state.SkipWithError("the plug-ins or the motions could not be set up");
        return;
    }
    previous_blender::Zyn_Kinemixer previous;
    previous.SetChild(rig.library, 1, 0);
    for (int m = 0; m < kInstructions; ++m) {
        previous.AddInstruction(m);
        previous.SetInstructionBlendingModifier(m, kWeights[m]);
    }
    const auto milliseconds = static_cast<std::uint32_t>(state.range(0));
    bench_compare::RunSideBySide(
        state, rig.bones, 64, [&] { Frame(rig.engine, *rig.blender, rig.bones, milliseconds); },
        [&] { Frame(rig.engine, previous, rig.bones, milliseconds); });
    previous.SetChild(nullptr, 1, 0);
}
BENCHMARK(BM_BlenderAgainstPrevious)->ArgNames({"ms", "bones"})->ArgsProduct({{40, 17}, {64, 200}});

}  // namespace
