// Scene loading on hostile bytes: whole scene or a clear error, never a
// crash; a scene that loads saves, and what it saves is a fixed point.
//
// Two modes. Built as scene_fuzzer: two made-up types, no plug-in loaded.
// Built as scene_plugins_fuzzer (VELMORA_FUZZ_REAL_PLUGINS): the real
// library, blender and combiner plug-ins, loaded from the plug-in folder
// beside libvelmora (never from a path the input names), and each library of
// a scene that loads is played for a few frames through a blender.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/scene/fuzz_types.h"
#include "host/scene/scene.h"

#ifdef VELMORA_FUZZ_REAL_PLUGINS
#include "channels/kinebank/library.h"
#include "host/scene/unknown_channel.h"
#include "tools/velmora/play/player.h"
#include "tools/velmora/play/rig.h"
#endif

namespace {
EngineInterface& Engine() {
    static EngineInterface* engine = [] {
        auto* e = new EngineInterface;
#ifndef VELMORA_FUZZ_REAL_PLUGINS
        e->SetPluginSearchPath({});  // never open files named by the input
#else
        // Only the install folder beside libvelmora: plug-in files are named
        // by GUID there, so the input picks a type, never a path.
        std::vector<std::string> path = e->GetPluginSearchPath();
        e->SetPluginSearchPath({path.back()});
#endif
        e->SetMessageSink([](MessageLevel, const std::string&) {});
        e->SetMessageBoxAnswerer([](const char*, const char*, unsigned) { return ORN_IDNO; });
        scenefuzz::Register(*e);
        return e;
    }();
    return *engine;
}

#ifdef VELMORA_FUZZ_REAL_PLUGINS
// Plays every library (and combiner) of the scene for a few frames: each of
// its groups started one way or another.
void PlayLibraries(EngineInterface& engine, velmora::Scene& scene) {
    namespace vp = velmora::play;
    for (Orn_Channel* channel : scene.GetChannels()) {
        const ChannelType* type = channel->GetChannelType();
        if (dynamic_cast<velmora::UnknownChannel*>(channel) || !type || !engine.IsTypeOf(type->typeGUID, kKinebankType))
            continue;
        auto& library = *static_cast<Zyn_Kinebank*>(channel);
        if (!vp::ReferenceObjectData(library)) continue;
        vp::Rig rig;
        auto destroy = [&] {
            for (Orn_Channel* made : {static_cast<Orn_Channel*>(rig.character), static_cast<Orn_Channel*>(rig.blender),
                                      static_cast<Orn_Channel*>(rig.timeScale)})
                if (made) engine.DestroyChannel(made);
        };
        if (!vp::BuildRig(engine, library, rig)) {
            destroy();
            continue;
        }
        vp::Timeline timeline;
        const int groups = std::min(library.GetMotionDummyGroupCount(), 8);
        for (int g = 0; g < groups; ++g) {
            const vp::Operation ops[] = {vp::Operation::SetMotionCommand, vp::Operation::AddTimedInstruction,
                                         vp::Operation::AddInstruction, vp::Operation::TimedInstructionRemoval};
            timeline.events.push_back({40.0 * g, ops[g % 4], g, 80.0, g + 1});
        }
        timeline.events.push_back({120, vp::Operation::GoToFrame, 0, 3, 0});
        vp::PlayOptions options;
        options.fps = 25;
        options.frames = 6;
        vp::Playback playback = vp::StartPlayback(*rig.character, options.fps);
        vp::Play(engine, *rig.blender, rig.timeScale, *rig.character, timeline, options, playback);
        destroy();
    }
}
#endif
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    EngineInterface& engine = Engine();
    EngineBinding bind(&engine);
    {
        velmora::Scene scene(&engine);
        auto loaded = scene.LoadFromMemory(data, size, "fuzz");
        if (!loaded) {
            if (loaded.error.empty() || scene.GetChannelCount() != 0) std::abort();
            return 0;
        }
        std::vector<std::uint8_t> first, second;
        if (!scene.SaveToMemory(first)) std::abort();
        velmora::Scene again(&engine);
        if (!again.LoadFromMemory(first.data(), first.size(), "resaved")) std::abort();
        if (again.GetChannelCount() != scene.GetChannelCount()) std::abort();
        if (!again.SaveToMemory(second) || second != first) std::abort();
#ifndef VELMORA_FUZZ_REAL_PLUGINS
        if (engine.GetChannelCount() != 0) std::abort();  // every channel belongs to a scene
#else
        PlayLibraries(engine, again);
#endif
    }
#ifndef VELMORA_FUZZ_REAL_PLUGINS
    if (engine.GetChannelCount() != 0) std::abort();  // nothing outlives the scenes
#else
    // The engine keeps what the reference sets had it make (the character's
    // object data, skinned character and interpolate set; the host's, by
    // design) and the shared tick-count channel: destroyed here as a host
    // closing the scene would, so the runs do not pile them up.
    for (Orn_Channel* left : engine.GetOwnedChannels())
        if (std::string(left->GetChannelName()) != "UniqueTickCountA22AAF127B3AF13") engine.DestroyChannel(left);
#endif
    return 0;
}
