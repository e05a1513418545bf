// A plug-in without InitDLL.
#include "host/channel/channel.h"
#include "host/export.h"
#include "tests/plugin/test_node.h"

// The record is static because it has to outlive the call that fills it.
VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    static ChannelType record;
    return testplugin::FillTypeRecord(record, "NoInit", testplugin::kNoInitType, testplugin::kNoInitType);
}
