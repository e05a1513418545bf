#include "tests/plugin/test_node.h"

#include "host/channel/export.h"
#include "host/stream/stream.h"

namespace testplugin {

TestNode::TestNode() {
    SetChannelName("TestNode");
    ChildCreation record;
    SetChildCreationCount(1);
    record.channelType.SetName("TestNode");
    record.channelType.typeGUID = kTestNodeType;
    record.childPosition = 0;
    record.SetLinkName("First");
    SetChildCreateType(record, 0);
    record.childPosition = -1;
    record.SetLinkName("Others");
    SetChildCreateType(record, 1);  // beyond the announced count on purpose
}

bool TestNode::SaveChannel(OrnFileSaver& saver) {
    if (value_ == kFailingValue) return false;
    return Orn_Channel::SaveChannel(saver) && saver.SaveValue("TNVA", value_);
}

bool TestNode::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    if (loader.GetInfoIfTag("TNVA")) {
        if (loader.GetSizeDataBlock() != sizeof value_) return false;
        loader.CopyTagDataToPointer(&value_, sizeof value_);
    }
    // A record that says so is refused (for the tests of unreadable records).
    return !loader.GetInfoIfTag("TNBD");
}

int TestNode::GetValue() const { return value_; }
void TestNode::SetValue(int value) { value_ = value; }

}  // namespace testplugin

VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    static ChannelType record;
    return testplugin::FillTypeRecord(record, "TestNode", testplugin::kTestNodeType, testplugin::kTestNodeType);
}

VELMORA_PLUGIN_EXPORT Orn_Channel* InitDLL() { return new testplugin::TestNode; }
