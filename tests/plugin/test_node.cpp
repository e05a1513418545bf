/*
 * A plug-in channel with two child links and one saved integer. The host enters through the two
 * exported functions at the end, one handing out the type record and the other a new channel. The
 * integer is then reached only through overridden virtual calls: CallChannel reads or writes it by
 * message, and SaveChannel and LoadChannel carry it under the tag TNVA after the base class has
 * handled its own data.
 */
#include "tests/plugin/test_node.h"

#include "host/export.h"
#include "host/stream/stream.h"

namespace testplugin {

class TestNode : public Orn_Channel {
public:
    TestNode();
    int CallChannel(int message, void* data) override;
    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

private:
    int value_ = 0;
};

TestNode::TestNode() {
    SetChannelName("TestNode");
    // One record serves both links: type name and GUID stay in it, and only position and link name
    // change before the second call.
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
    return Orn_Channel::SaveChannel(saver) && saver.SaveValue("TNVA", value_);
}

bool TestNode::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    if (!Orn_Channel::LoadChannel(loader, group)) return false;
    if (loader.GetInfoIfTag("TNVA")) {
        // A block of another size fails the load before the copy, so value_ keeps its number. A
        // record without the tag passes and leaves it unchanged too.
        if (loader.GetSizeDataBlock() != sizeof value_) return false;
        loader.CopyTagDataToPointer(&value_, sizeof value_);
    }
    // A record that says so is refused (for the tests of unreadable records).
    return !loader.GetInfoIfTag("TNBD");
}

int TestNode::CallChannel(int message, void* data) {
    // Null data or an unknown message returns 0 and changes nothing.
    if (!data) return 0;
    if (message == kGetValueMessage) *static_cast<int*>(data) = value_;
    else if (message == kSetValueMessage) value_ = *static_cast<int*>(data);
    else return 0;
    return 1;
}

}  // namespace testplugin

VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    static ChannelType record;
    return testplugin::FillTypeRecord(record, "TestNode", testplugin::kTestNodeType, testplugin::kTestNodeType);
}

VELMORA_PLUGIN_EXPORT Orn_Channel* InitDLL() { return new testplugin::TestNode; }
