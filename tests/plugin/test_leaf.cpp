// A type whose record names TestNode as its base: links typed TestNode accept it.
#include "host/channel/channel.h"
#include "host/export.h"
#include "tests/plugin/test_node.h"

namespace {
class TestLeaf : public Orn_Channel {
public:
    TestLeaf() { SetChannelName("TestLeaf"); }
};
}  // namespace

VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    static ChannelType record;
    return testplugin::FillTypeRecord(record, "TestLeaf", testplugin::kTestLeafType, testplugin::kTestNodeType);
}

VELMORA_PLUGIN_EXPORT Orn_Channel* InitDLL() { return new TestLeaf; }
