// The channel types of the test plug-ins, as tests and other plug-ins see them.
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

// Fills a plug-in's static type record and returns it (the GetType body).
inline ChannelType* FillTypeRecord(ChannelType& record, const char* name, const GUID& type, const GUID& base) {
    record.SetName(name);
    record.typeGUID = type;
    record.baseTypeGUID = base;
    record.flags = 0;
    return &record;
}

// Tests reach a TestNode's value through CallChannel, the host's generic
// virtual entry, so they need no symbol of the plug-in (not even its type
// information, which a sanitizer's type checks of a cast would ask for).
inline constexpr int kGetValueMessage = 0x7E57;
inline constexpr int kSetValueMessage = 0x7E58;

inline int GetValue(Orn_Channel* node) {
    int value = 0;
    node->CallChannel(kGetValueMessage, &value);
    return value;
}
inline void SetValue(Orn_Channel* node, int value) { node->CallChannel(kSetValueMessage, &value); }

}  // namespace testplugin
