// Uses an installed Velmora: an engine, a channel linked and saved in a scene,
// loaded back; and the plug-in search path naming the installed folder.
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/engine/engine.h"
#include "host/scene/scene.h"
#include "host/stream/stream.h"

namespace {
constexpr GUID kType = velmora::MakeGuid("D0000000-0000-4000-8000-000000000001");

int Fail(const char* what) {
    std::fprintf(stderr, "velmora consumer: %s\n", what);
    return 1;
}
}  // namespace

int main() {
    EngineInterface engine;
    ChannelType record;
    record.SetName("Consumer");
    record.typeGUID = kType;
    record.baseTypeGUID = kType;
    engine.RegisterType(record, [] { return new Orn_Channel; }, "built-in");

    bool installedFolder = false;
    for (const auto& dir : engine.GetPluginSearchPath()) installedFolder |= dir == VELMORA_PLUGIN_DIR;
    if (!installedFolder) return Fail("the installed plug-in folder is not on the search path");

    OrnFileSaver saver;
    saver.OpenMemory();
    int value = 42;
    saver.SaveValue("TEST", value);
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    int back = 0;
    if (!loader.GetInfoIfTag("TEST") || !loader.CopyTagDataToPointer(&back) || back != 42)
        return Fail("stream round trip");

    velmora::Scene scene(&engine);
    Orn_Channel* channel = scene.CreateChannel(kType);
    if (!channel) return Fail("no channel");
    channel->SetChannelName("consumer");
    std::vector<std::uint8_t> bytes;
    if (!scene.SaveToMemory(bytes)) return Fail("save");
    velmora::Scene loaded(&engine);
    auto result = loaded.LoadFromMemory(bytes.data(), bytes.size());
    if (!result || loaded.GetChannelCount() != 1 || std::strcmp(loaded.GetChannel(0)->GetChannelName(), "consumer"))
        return Fail("load");
    std::printf("velmora consumer: ok (%zu types known)\n", engine.GetTypes().size());
    return 0;
}
