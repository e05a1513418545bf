// Heap held by motions once they have played, through the real plug-ins:
//   - BM_BytesPerKey: one 64-bone motion (a key every second frame on every
//     track) imported, played by a blender for a frame, the blender
//     destroyed: the bytes the motion still holds per key (rotation, scale
//     and translation keys each count one), and for comparison the bytes its
//     keys take in their own form.
//   - BM_LibraryOfWalks: the sample's walk imported 1000 times into one
//     library, then every motion played for a frame: the heap in MB before
//     and after playing.
// Heap bytes are glibc's bytes in use (mallinfo2: arena and mapped blocks).
// These are measurements, not timings: each runs one iteration.
#include <malloc.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"
#include "host/xfile/xfile.h"

namespace {

namespace fs = std::filesystem;
namespace xf = velmora::xfile;

// Large blocks that glibc maps on their own are missing from uordblks, so hblkhd is added. Only
// differences between two readings mean anything, and the double lets a difference go below zero
// without wrapping.
double HeapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

// One engine with its scratch folder, made afresh in every iteration. The binding takes the
// engine's address, so engine must stay declared before it: members are built in this order and
// destroyed in reverse.
struct Engine {
    EngineInterface engine;
    EngineBinding binding{&engine};
    // The process id keeps two runs at the same time out of each other's folder.
    fs::path dir = fs::temp_directory_path() / ("kinemixer-memory-bench-" + std::to_string(getpid()));

    Engine() {
        engine.SetPluginSearchPath({VELMORA_PLUGIN_BUILD_DIR});
        engine.SetMessageSink([](MessageLevel, const std::string&) {});
        fs::create_directories(dir);
    }
    ~Engine() { fs::remove_all(dir); }
    Zyn_Kinebank* Library() { return static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0)); }
    Zyn_Kinemixer* Blender(Zyn_Kinebank* library) {
        auto* blender = static_cast<Zyn_Kinemixer*>(engine.CreateChannelOfType(kKinemixerType, 0, 0));
        // The library becomes the blender's child, which is where the blender finds the groups
        // that PlayEach selects by index.
        if (blender) blender->SetChild(library, 1, 0);
        return blender;
    }
    // Every group of the library played for one frame, one after another.
    void PlayEach(Zyn_Kinemixer* blender, int groups, int bones) {
        // Groups are taken as numbered from 0 without gaps, so callers must have added at least
        // `groups` of them.
        for (int g = 0; g < groups; ++g) {
            blender->SetMotionCommand(g);
            engine.BeginFrame(40);
            // Reading every bone makes the whole pose count as played, and DoNotOptimize keeps the
            // compiler from dropping the unused results.
            for (int b = 0; b < bones; ++b) benchmark::DoNotOptimize(blender->GetMatrix(b));
        }
    }
};

constexpr int kBones = 64;
// The last frame is included: keys at 0, 2, ... 76 make 39 per track, so the document holds 64 x 3
// x 39 = 7488 keys.
constexpr int kFrames = 76;

// Builds the subtree below `bone`, numbered like a binary heap, so each bone is reached once from
// bone 0. Bone 31 gets only child 63, as 64 is out of range, and bones from 32 up are leaves.
xf::Frame Skeleton(int bone) {
    xf::Frame frame;
    frame.name = "Bone" + std::to_string(bone);
    D3DXMatrixTranslation(&frame.transform, 0.0f, 0.1f, 0.0f);
    for (int child : {2 * bone + 1, 2 * bone + 2})
        if (child < kBones) frame.children.push_back(Skeleton(child));
    return frame;
}

xf::Document Motion() {
    xf::Document doc;
    doc.frames.push_back(Skeleton(0));
    xf::AnimationSet& set = doc.animationSets.emplace_back();
    set.name = "Motion";
    for (int bone = 0; bone < kBones; ++bone) {
        xf::Animation& animation = set.animations.emplace_back();
        // Must match the name Skeleton gives the bone, since the name is what ties a track to its
        // frame.
        animation.frameName = "Bone" + std::to_string(bone);
        for (int frame = 0; frame <= kFrames; frame += 2) {
            const std::uint32_t tick = static_cast<std::uint32_t>(frame) * dx8::kTicksPerFrame;
            // The bone number shifts the phase, so neighbouring tracks differ and the keys along a
            // track keep changing.
            const float phase = 0.1f * static_cast<float>(frame + bone);
            D3DXQUATERNION q;
            const D3DXVECTOR3 axis(std::sin(phase), 1.0f, 0.3f);
            D3DXQuaternionRotationAxis(&q, &axis, 0.4f * std::cos(phase));
            animation.rotationKeys.push_back({tick, q});
            animation.scaleKeys.push_back({tick, D3DXVECTOR3(1.0f, 1.0f + 0.05f * std::sin(phase), 1.0f)});
            animation.positionKeys.push_back({tick, D3DXVECTOR3(0.01f * std::cos(phase), 0.1f, 0.02f)});
        }
    }
    return doc;
}

void BM_BytesPerKey(benchmark::State& state) {
    for (auto _ : state) {
        Engine env;
        const std::string path = (env.dir / "motion.x").string();
        Zyn_Kinebank* library = env.Library();
        // The order matters: the file has to be written before it is read as the reference set.
        // The same file is imported as the motion below.
        if (!library || !xf::WriteFile(Motion(), path) || !library->SetReferenceSet(path.c_str())) {
            state.SkipWithError("the plug-ins or the motion could not be set up");
            return;
        }
        library->AddDummySet("Main Motion");
        // Read after the reference set is loaded, so that the differences cover the motion and its
        // group but not the skeleton.
        const double before = HeapBytes();
        if (!library->AddNewMotionFromXFile(path.c_str(), -1) || !library->AddNewMotionDummyGroup(0, 0)) {
            state.SkipWithError("the motion could not be imported");
            return;
        }
        const double imported = HeapBytes();
        Zyn_Kinemixer* blender = env.Blender(library);
        env.PlayEach(blender, 1, kBones);
        // Destroyed before the reading, so the blender's own memory is not charged to the motion.
        // The library lives on and is still read below.
        delete blender;
        const double played = HeapBytes();
        double keys = 0.0, keyBytes = 0.0;
        // Keys are counted in the imported motion, not taken from the constants above.
        for (const dx8::MatrixTrack& track : library->GetMotion(0)->GetInterpolateSet()->GetTracks()) {
            keys +=
                static_cast<double>(track.rotationKeys.size() + track.scaleKeys.size() + track.translationKeys.size());
            keyBytes +=
                static_cast<double>(track.rotationKeys.size() * sizeof(dx8::QuaternionKey) +
                                    (track.scaleKeys.size() + track.translationKeys.size()) * sizeof(dx8::VectorKey));
        }
        state.counters["keys"] = keys;
        state.counters["key_bytes_per_key"] = keyBytes / keys;
        state.counters["imported_bytes_per_key"] = (imported - before) / keys;
        // Measured from `before`, so it includes the import; what playing added is this less
        // imported_bytes_per_key.
        state.counters["played_bytes_per_key"] = (played - before) / keys;
    }
}
// The counters are assigned, not summed, so a further iteration would simply replace them.
BENCHMARK(BM_BytesPerKey)->Iterations(1);

void BM_LibraryOfWalks(benchmark::State& state) {
    const int motions = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Engine env;
        const std::string walk = VELMORA_SOURCE_DIR "/examples/sample/walk.x";
        const std::string character = VELMORA_SOURCE_DIR "/examples/sample/character.x";
        // Read before the library exists, so unlike in BM_BytesPerKey both figures include the
        // library and its reference set.
        const double start = HeapBytes();
        Zyn_Kinebank* library = env.Library();
        if (!library || !library->SetReferenceSet(character.c_str())) {
            state.SkipWithError("the plug-ins or the sample could not be set up");
            return;
        }
        library->AddDummySet("Main Motion");
        // Each pass adds one motion and one group for it, so group m plays motion m and PlayEach
        // can step through all of them.
        for (int m = 0; m < motions; ++m)
            if (!library->AddNewMotionFromXFile(walk.c_str(), -1) || !library->AddNewMotionDummyGroup(m, 0)) {
                state.SkipWithError("the walk could not be imported");
                return;
            }
        const double imported = HeapBytes();
        Zyn_Kinemixer* blender = env.Blender(library);
        const int bones = library->GetReferenceSet()->GetMatrixCount();
        env.PlayEach(blender, motions, bones);
        // The blender is still alive here, so its own heap is part of played_MB.
        const double played = HeapBytes();
        state.counters["imported_MB"] = (imported - start) / 1e6;
        state.counters["played_MB"] = (played - start) / 1e6;
    }
}
BENCHMARK(BM_LibraryOfWalks)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
