// Scene loading on hostile bytes: whole scene or a clear error, never a
// crash; a scene that loads saves, and what it saves is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/scene/fuzz_types.h"
#include "host/scene/scene.h"

namespace {
EngineInterface& Engine() {
    static EngineInterface* engine = [] {
        auto* e = new EngineInterface;
        e->SetPluginSearchPath({});  // never open files named by the input
        e->SetMessageSink([](MessageLevel, const std::string&) {});
        scenefuzz::Register(*e);
        return e;
    }();
    return *engine;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 20)) return 0;
    EngineInterface& engine = Engine();
    EngineBinding bind(&engine);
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
    if (engine.GetChannelCount() != 0) std::abort();  // every channel belongs to a scene
    return 0;
}
