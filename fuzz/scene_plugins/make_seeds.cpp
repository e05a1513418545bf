// Writes the seed corpus of the scene fuzzer's plug-in mode: scenes of the
// real plug-ins, made through their operations from the sample character.
//   make_seeds <folder> <sample folder>
#include <cstdio>
#include <string>
#include <vector>

#include "channels/kinebank/library.h"
#include "channels/kinefuse/combiner.h"
#include "channels/kinemixer/blender.h"
#include "fuzz/scene_seed.h"
#include "host/dx8/dx8.h"
#include "host/scene/scene.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <sample folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/", sample = std::string(argv[2]) + "/";
    EngineInterface engine;
    EngineBinding bind(&engine);
    engine.SetMessageSink([](MessageLevel, const std::string&) {});
    engine.SetMessageBoxAnswerer([](const char*, const char*, unsigned) { return ORN_IDYES; });
    for (const GUID& type : {kKinebankType, kKinemixerType, kKinefuseType}) {
        std::string error;
        if (!engine.LoadPluginForType(type, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    bool ok = true;

    // A library: the reference set, two motions, a mask and two groups.
    velmora::Scene scene(&engine);
    auto* library = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinebankType));
    ok &= library && library->SetReferenceSet((sample + "character.x").c_str());
    if (!ok) return 1;
    ok &= library->AddNewMotionFromXFile((sample + "walk.x").c_str(), -1);
    ok &= library->AddNewMotionFromXFile((sample + "wave.x").c_str(), -1);
    library->AddDummySet("Upper Body");
    ok &= library->AddNewMotionDummyGroup(0, 0);
    ok &= library->AddNewMotionDummyGroup(1, 1);
    ok &= library->AddNewSubsetMotion(0, 5, 20);
    ok &= WriteSceneSeed(dir + "library", scene);

    // With a combiner over it and a blender playing it (saved blender).
    auto* combiner = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinefuseType));
    ok &= combiner && combiner->SetChild(library, 0, -1);
    ok &= WriteSceneSeed(dir + "library_combiner", scene);
    Orn_Channel* blender = scene.CreateChannel(kKinemixerType);
    Orn_Channel* timeScale = scene.CreateChannel(dx8::kValueChannelType);
    ok &= blender && timeScale && blender->SetChild(timeScale, 0, 0) && blender->SetChild(library, 1, 0);
    ok &= WriteSceneSeed(dir + "library_combiner_blender", scene);
    return ok ? 0 : 1;
}
