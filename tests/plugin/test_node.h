// The channel types of the test plug-ins. Tests reach them only through this
// declaration (virtual calls), as one plug-in reaches another.
#pragma once

#include "host/channel/channel.h"
#include "host/channel/guid.h"

namespace testplugin {

// TestNode: link 0 "First" holds the child at position 0, link 1 "Others"
// holds any number of TestNode channels. It saves one integer.
inline constexpr GUID kTestNodeType = velmora::MakeGuid("7E57C0DE-0001-4000-8000-000000000001");
// TestLeaf: no links; its type record names TestNode as its base type.
inline constexpr GUID kTestLeafType = velmora::MakeGuid("7E57C0DE-0002-4000-8000-000000000002");

// Broken plug-ins (their own folder): one without InitDLL, one whose record
// names another GUID than its file, one file that is not a shared object.
inline constexpr GUID kNoInitType = velmora::MakeGuid("7E57C0DE-00E1-4000-8000-0000000000E1");
inline constexpr GUID kWrongGuidType = velmora::MakeGuid("7E57C0DE-00E2-4000-8000-0000000000E2");
inline constexpr GUID kGarbageType = velmora::MakeGuid("7E57C0DE-00E3-4000-8000-0000000000E3");

// A value that makes SaveChannel fail.
inline constexpr int kFailingValue = -999;

// Fills a plug-in's static type record and returns it (the GetType body).
inline ChannelType* FillTypeRecord(ChannelType& record, const char* name, const GUID& type, const GUID& base) {
    record.SetName(name);
    record.typeGUID = type;
    record.baseTypeGUID = base;
    record.flags = 0;
    return &record;
}

class TestNode : public Orn_Channel {
public:
    TestNode();
    bool SaveChannel(OrnFileSaver& saver) override;
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;
    virtual int GetValue() const;
    virtual void SetValue(int value);

private:
    int value_ = 0;
};

}  // namespace testplugin
