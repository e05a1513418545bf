// Uses an installed Velmora as a program that embeds it does, linking
// libvelmora alone: the built-in types are there, the plug-in comes from the
// installed folder, the sample character becomes a library's reference set,
// a motion is imported and played through a motion-dummy group, and the
// library goes through a scene and back. The outside plug-in, built against
// the installed package, is loaded by its GUID from the installed folder.
//
// Arguments: the folder of the sample character and its motions.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "channels/kinebank/library.h"
#include "host/engine/engine.h"
#include "host/scene/scene.h"
#include "host/stream/stream.h"
#include "outside.h"

namespace {
constexpr GUID kType = velmora::MakeGuid("D0000000-0000-4000-8000-000000000001");
// The built-in types the library needs: the X-file import and the matrix
// interpolate set.
constexpr GUID kImportType = velmora::MakeGuid("2F8B61D4-A9E3-4075-B6C2-E1D097A4F358");
constexpr GUID kInterpolateSetType = velmora::MakeGuid("9A5C3E17-D40B-4C86-A2F1-57E8B6D9C034");

int Fail(const std::string& what) {
    std::fprintf(stderr, "velmora consumer: %s\n", what.c_str());
    return 1;
}

bool Finite(const D3DXMATRIX& m) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(m.m[r][c])) return false;
    return true;
}

// Plays the library's group 0 over `frames` frames: the number of active
// bones that move, or -1 when something is missing or not a number.
int Play(Zyn_Kinebank* library, int frames) {
    MotionSet* motion = library->GetMotionFromMotionDummyGroup(0);
    DummySet* dummies = library->GetDummyFromMotionDummyGroup(0);
    if (!motion || !dummies) return -1;
    const int bones = dummies->GetMatrixCount();
    std::vector<D3DXMATRIX> first(static_cast<std::size_t>(bones));
    std::vector<bool> moved(static_cast<std::size_t>(bones), false);
    for (int frame = 0; frame < frames; ++frame) {
        motion->SetCurrentFrame(static_cast<float>(frame));
        for (int i = 0; i < bones; ++i) {
            if (!dummies->GetMatrixActive(i)) continue;
            const D3DXMATRIX pose = motion->GetMatrix(i);
            if (!Finite(pose)) return -1;
            auto& start = first[static_cast<std::size_t>(i)];
            if (frame == 0) start = pose;
            else if (std::memcmp(&start, &pose, sizeof pose) != 0) moved[static_cast<std::size_t>(i)] = true;
        }
    }
    int moving = 0;
    for (bool m : moved) moving += m ? 1 : 0;
    return moving;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return Fail("usage: velmora-consumer SAMPLE_FOLDER");
    const std::string sample = argv[1];
    EngineInterface engine;
    engine.SetMessageSink([](MessageLevel level, const std::string& text) {
        if (level != MessageLevel::Notice) std::fprintf(stderr, "velmora consumer: engine: %s\n", text.c_str());
    });
    ChannelType record;
    record.SetName("Consumer");
    record.typeGUID = kType;
    record.baseTypeGUID = kType;
    engine.RegisterType(
        record, [] { return new Orn_Channel; }, "built-in");

    // With VELMORA_PLUGIN_PATH empty the installed folder is all there is.
    const auto path = engine.GetPluginSearchPath();
    if (path.size() != 1 || path[0] != VELMORA_PLUGIN_DIR) {
        std::string shown;
        for (const auto& dir : path) shown += " " + dir;
        return Fail("the search path is not the installed plug-in folder alone:" + shown);
    }
    if (!engine.FindType(kImportType) || !engine.FindType(kInterpolateSetType))
        return Fail("the built-in channel types are missing");

    OrnFileSaver saver;
    saver.OpenMemory();
    int value = 42;
    saver.SaveValue("TEST", value);
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    int back = 0;
    if (!loader.GetInfoIfTag("TEST") || !loader.CopyTagDataToPointer(&back) || back != 42)
        return Fail("stream round trip");

    // A library from the installed plug-in, filled from the sample.
    velmora::Scene scene(&engine);
    Orn_Channel* channel = scene.CreateChannel(kType);
    if (!channel) return Fail("no channel");
    channel->SetChannelName("consumer");
    auto* library = static_cast<Zyn_Kinebank*>(scene.CreateChannel(kKinebankType));
    if (!library) return Fail("no Kinebank channel from the installed plug-in");
    for (const auto& info : engine.GetTypes())
        if (info.record.typeGUID == kKinebankType && info.source.rfind(VELMORA_PLUGIN_DIR, 0) != 0)
            return Fail("the Kinebank plug-in came from " + info.source);
    if (!library->SetReferenceSet((sample + "/character.x").c_str())) return Fail("SetReferenceSet failed");
    if (!library->AddNewMotionFromXFile((sample + "/walk.x").c_str(), -1)) return Fail("the walk does not fit");
    if (!library->AddNewMotionDummyGroup(0, 0)) return Fail("no motion-dummy group");
    const int moving = Play(library, 30);
    if (moving < 1) return Fail("playing the walk moves " + std::to_string(moving) + " bones");

    // Through a scene and back.
    std::vector<std::uint8_t> bytes;
    if (!scene.SaveToMemory(bytes)) return Fail("save");
    velmora::Scene loaded(&engine);
    auto result = loaded.LoadFromMemory(bytes.data(), bytes.size());
    if (!result || loaded.GetChannelCount() != 2 || std::strcmp(loaded.GetChannel(0)->GetChannelName(), "consumer"))
        return Fail("load: " + result.error);
    Orn_Channel* reloaded = loaded.GetChannel(1)->GetChannelFromChannel(kKinebankType);
    if (!reloaded) return Fail("the library did not come back");
    auto* copy = static_cast<Zyn_Kinebank*>(reloaded);
    if (!copy->GetIfReferenceSetIsLoaded() || copy->GetMotionCount() != 1 || Play(copy, 30) != moving)
        return Fail("the loaded library plays differently");

    // The outside plug-in: its channel saved (with the record helper) and
    // loaded back as itself, not as a placeholder.
    if (!scene.CreateChannel(kOutsideType)) return Fail("the outside plug-in was not loaded by its GUID");
    bytes.clear();
    if (!scene.SaveToMemory(bytes)) return Fail("save with the outside channel");
    velmora::Scene again(&engine);
    result = again.LoadFromMemory(bytes.data(), bytes.size());
    if (!result || again.GetChannelCount() != 3 || !result.warnings.empty())
        return Fail("load with the outside channel: " + result.error);
    std::printf("velmora consumer: ok (%zu types known, the walk moves %d bones)\n", engine.GetTypes().size(), moving);
    return 0;
}
