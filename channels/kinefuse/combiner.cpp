// The Kinefuse combiner channel and the plug-in's entry points.
#include "channels/kinefuse/combiner.h"

#include <climits>
#include <cstdint>

#include "host/export.h"

namespace {

ChannelType g_kinefuseType;

// The library at flat child position i of the combiner; null for an empty
// position. The host links only libraries there; should anything else ever
// sit at a position, it counts as empty rather than being called as one.
Zyn_Kinebank* LibraryAt(const Orn_Channel& combiner, int i) {
    return dynamic_cast<Zyn_Kinebank*>(combiner.GetChild(i));
}

}  // namespace

VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    g_kinefuseType.SetName("Kinefuse");
    g_kinefuseType.typeGUID = kKinefuseType;
    g_kinefuseType.baseTypeGUID = kKinebankType;  // a combiner is a kind of library
    g_kinefuseType.flags = 0;
    return &g_kinefuseType;
}

VELMORA_PLUGIN_EXPORT Orn_Channel* InitDLL() { return new Zyn_Kinefuse(); }

Zyn_Kinefuse::Zyn_Kinefuse() {
    // The library constructor has run in full; its "Motion Sets" link is
    // replaced by the list of combined libraries.
    SetChannelName("Kinefuse");
    ChildCreation record;
    SetChildCreationCount(1);
    record.channelType.SetName("Kinebank");
    record.channelType.typeGUID = kKinebankType;
    record.childPosition = -1;
    record.SetLinkName("Kinebank");
    SetChildCreateType(record, 0);
}

Zyn_Kinefuse::~Zyn_Kinefuse() = default;

bool Zyn_Kinefuse::SaveChannel(OrnFileSaver& saver) { return Orn_Channel::SaveChannel(saver); }

bool Zyn_Kinefuse::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    return Orn_Channel::LoadChannel(loader, group);
}

void Zyn_Kinefuse::Release() {}

MotionDummyGroup* Zyn_Kinefuse::GetMotionDummyGroup(int groupIndex) {
    // 64-bit offsets: counts of many (or nested) children cannot overflow.
    std::int64_t offset = 0;
    for (int i = 0; i < GetChildCount(); ++i) {  // asked again: a call may change the links
        Zyn_Kinebank* child = LibraryAt(*this, i);
        if (!child) continue;
        const std::int64_t local = std::int64_t(groupIndex) - offset;
        if (local < child->GetMotionDummyGroupCount())
            return local >= INT_MIN ? child->GetMotionDummyGroup(static_cast<int>(local)) : nullptr;
        offset += child->GetMotionDummyGroupCount();
    }
    return nullptr;
}

int Zyn_Kinefuse::GetMotionDummyGroupCount() {
    std::int64_t count = 0;
    for (int i = 0; i < GetChildCount(); ++i)
        if (Zyn_Kinebank* child = LibraryAt(*this, i)) count += child->GetMotionDummyGroupCount();
    return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

ReferenceSet* Zyn_Kinefuse::GetReferenceSet() {
    for (int i = 0; i < GetChildCount(); ++i)
        if (Zyn_Kinebank* child = LibraryAt(*this, i)) return child->GetReferenceSet();
    return nullptr;
}

MotionSet* Zyn_Kinefuse::GetMotionFromMotionDummyGroup(int groupIndex) {
    MotionDummyGroup* group = GetMotionDummyGroup(groupIndex);
    return group ? group->GetMotion() : nullptr;
}

DummySet* Zyn_Kinefuse::GetDummyFromMotionDummyGroup(int groupIndex) {
    MotionDummyGroup* group = GetMotionDummyGroup(groupIndex);
    return group ? group->GetDummySet() : nullptr;
}
