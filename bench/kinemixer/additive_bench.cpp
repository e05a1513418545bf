// What one additive layer costs: the sample character as the demo plays it
// (the walk and the idle at priority 0, the wave at priority 5 on the upper
// body), once with the lean added on top of it and once without, on two
// blenders of one library, every bone asked once per rendered frame.
// new_ns and baseline_ns per bone: with the lean and without it (speedup
// below 1: the share of the frame the layer adds, as 1 / speedup - 1).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/baseline/compare.h"
#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinemixer/blender.h"
#include "host/engine/engine.h"

namespace {

struct LeanRig {
    EngineInterface engine;
    EngineBinding binding{&engine};
    Zyn_Kinebank* library = nullptr;
    Zyn_Kinemixer* plain = nullptr;
    Zyn_Kinemixer* leaned = nullptr;
    int bones = 0;
    bool ok = false;

    LeanRig() {
        engine.SetPluginSearchPath({VELMORA_PLUGIN_BUILD_DIR});
        engine.SetMessageSink([](MessageLevel, const std::string&) {});
        const std::string dir = VELMORA_SOURCE_DIR "/examples/sample/";
        library = static_cast<Zyn_Kinebank*>(engine.CreateChannelOfType(kKinebankType, 0, 0));
        plain = static_cast<Zyn_Kinemixer*>(engine.CreateChannelOfType(kKinemixerType, 0, 0));
        leaned = static_cast<Zyn_Kinemixer*>(engine.CreateChannelOfType(kKinemixerType, 0, 0));
        if (!library || !plain || !leaned || !library->SetReferenceSet((dir + "character.x").c_str())) return;
        for (const char* motion : {"walk.x", "wave.x", "idle.x", "lean.x"})
            if (!library->AddNewMotionFromXFile((dir + motion).c_str(), -1)) return;
        const auto& tracks = library->GetReferenceSet()->GetInterpolateSet()->GetTracks();
        bones = static_cast<int>(tracks.size());
        library->AddDummySet("Upper Body");
        for (int b = 0; b < bones; ++b) {
            bool upper = false;
            for (int at = b; at >= 0 && !upper; at = tracks[static_cast<std::size_t>(at)].parent)
                upper = tracks[static_cast<std::size_t>(at)].name == "Spine";
            library->GetDummySet(1)->SetMatrixActive(b, upper);
        }
        constexpr int kPriority[4] = {0, 5, 0, 0};
        constexpr float kWeight[3] = {1.0f, 1.0f, 0.5f};
        for (int m = 0; m < 4; ++m) {
            library->AddNewMotionDummyGroup(m, m == 1 ? 1 : 0);
            // The lean loops too, so that it stays on top for the whole run.
            library->GetMotionDummyGroup(m)->SetLooping(true);
            library->GetMotionDummyGroup(m)->priority = kPriority[m];
        }
        for (Zyn_Kinemixer* blender : {plain, leaned}) {
            if (!blender->SetChild(library, 1, 0)) return;
            for (int m = 0; m < 3; ++m) {
                blender->AddInstruction(m);
                blender->SetInstructionBlendingModifier(m, kWeight[m]);
            }
        }
        leaned->AddAdditiveInstruction(3, 0.0f, 0.0f);
        ok = bones == 22 && plain->GetInstructionCount() == 3 && leaned->GetInstructionCount() == 4;
    }
};

void Frame(EngineInterface& engine, Zyn_Kinemixer& blender, int bones, std::uint32_t milliseconds) {
    engine.BeginFrame(milliseconds);
    for (int bone = 0; bone < bones; ++bone) benchmark::DoNotOptimize(blender.GetMatrix(bone));
}

// args: milliseconds per rendered frame.
void BM_AdditiveLayerOnSample(benchmark::State& state) {
    LeanRig rig;
    if (!rig.ok) {
        state.SkipWithError("the sample with its lean could not be set up");
        return;
    }
    const auto milliseconds = static_cast<std::uint32_t>(state.range(0));
    bench_compare::RunSideBySide(
        state, rig.bones, 64, [&] { Frame(rig.engine, *rig.leaned, rig.bones, milliseconds); },
        [&] { Frame(rig.engine, *rig.plain, rig.bones, milliseconds); });
}
BENCHMARK(BM_AdditiveLayerOnSample)->ArgName("ms")->Arg(40)->Arg(17);

}  // namespace
