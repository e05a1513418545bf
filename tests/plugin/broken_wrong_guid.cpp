// A plug-in whose type record names another GUID than its file name.
#include "host/channel/channel.h"
#include "host/export.h"
#include "tests/plugin/test_node.h"

VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    static ChannelType record;
    return testplugin::FillTypeRecord(record, "WrongGuid", testplugin::kTestNodeType, testplugin::kTestNodeType);
}

VELMORA_PLUGIN_EXPORT Orn_Channel* InitDLL() { return new Orn_Channel; }
