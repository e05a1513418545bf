// Writes the seed corpus of the scene fuzzer into the given folder.
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/scene/fuzz_types.h"
#include "fuzz/scene_seed.h"
#include "host/scene/scene.h"
#include "host/scene/unknown_channel.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = std::string(argv[1]) + "/";
    // Declared before the scenes, which hold its address, so it is destroyed after them.
    EngineInterface engine;
    engine.SetPluginSearchPath({});
    scenefuzz::Register(engine);
    bool ok = true;

    velmora::Scene empty(&engine);
    ok &= WriteSceneSeed(dir + "empty", empty);

    velmora::Scene linked(&engine);
    // The cast holds because Register makes a Node for kNodeType; kOtherType makes a plain
    // Orn_Channel.
    auto* a = static_cast<scenefuzz::Node*>(linked.CreateChannel(scenefuzz::kNodeType));
    auto* b = linked.CreateChannel(scenefuzz::kNodeType);
    auto* c = linked.CreateChannel(scenefuzz::kOtherType);
    a->data = {1, 2, 3, 4};
    // The second argument picks the link declared in Node's constructor: 1 is the open one, 0 the
    // fixed one at position 0. b hangs twice under a, and c under both a and b.
    a->SetChild(b, 1, -1);
    a->SetChild(c, 1, -1);
    a->SetChild(b, 0, 0);
    b->SetChild(c, 1, -1);
    ok &= WriteSceneSeed(dir + "linked", linked);

    linked.RemoveChannel(b);  // leaves empty slots
    std::vector<std::uint8_t> record = {'X', 'Y', 'Z', 'W', 3, 0, 0, 0, 'a', 'b', 'c'};
    // Its type is not registered with the engine; only its base type is.
    auto* unknown = new velmora::UnknownChannel(velmora::MakeGuid("0BADC0DE-0000-4000-8000-000000000001"),
                                                scenefuzz::kNodeType, record);
    linked.AddChannel(unknown);
    unknown->RestoreSlot(a, 3);
    // A slot without a channel, beside the one that points to a.
    unknown->RestoreSlot(nullptr, 1);
    ok &= WriteSceneSeed(dir + "gaps_and_unknown", linked);
    return ok ? 0 : 1;
}
