// The outside plug-in: one channel type with a link for a Kinebank library,
// saving one value with the installed record helper.
#include "outside.h"

#include <cstdint>

#include "channels/kinebank/library.h"
#include "host/export.h"
#include "host/stream/record.h"

namespace {

// Saving and loading must use the same tag, or the value is not found again.
constexpr char kValueTag[] = "OUVL";

class OutsideChannel : public Orn_Channel {
public:
    OutsideChannel() {
        SetChannelName("Outside");
        ChildCreation link;
        // Restricts the link to channels of the Kinebank type.
        link.channelType.typeGUID = kKinebankType;
        link.childPosition = 0;
        link.SetLinkName("Kinebank");
        SetChildCreationCount(1);
        SetChildCreateType(link, 0);
    }
    // The base channel's data goes first, and the value's chunk is written only if that succeeded.
    bool SaveChannel(OrnFileSaver& saver) override {
        velmora::BlockWriter block;
        block.Put(value);
        return Orn_Channel::SaveChannel(saver) && block.Write(saver, kValueTag);
    }
    // Reads in the order SaveChannel writes: base data, then the value.
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override {
        return Orn_Channel::LoadChannel(loader, group) && velmora::ReadValueChunk(loader, kValueTag, value);
    }

    std::int32_t value = 42;
};

ChannelType g_type;

}  // namespace

// The caller gets a pointer to a global, so the record stays valid after the call. The type names
// itself as its base.
VELMORA_PLUGIN_EXPORT ChannelType* GetType() {
    g_type.SetName("Outside");
    g_type.typeGUID = kOutsideType;
    g_type.baseTypeGUID = kOutsideType;
    g_type.flags = 0;
    return &g_type;
}

VELMORA_PLUGIN_EXPORT Orn_Channel* InitDLL() { return new OutsideChannel(); }
