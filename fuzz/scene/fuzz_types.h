// A built-in channel type for the scene fuzzer and its seeds: a fixed link
// at position 0 and an open link, both taking the type itself, and a record
// of the base channel name plus one block.
#pragma once

#include <cstdint>
#include <vector>

#include "host/channel/channel.h"
#include "host/engine/engine.h"
#include "host/stream/stream.h"

namespace scenefuzz {

inline constexpr GUID kNodeType = velmora::MakeGuid("F0225CE0-0001-4000-8000-00000000F001");
inline constexpr GUID kOtherType = velmora::MakeGuid("F0225CE0-0002-4000-8000-00000000F002");

class Node : public Orn_Channel {
public:
    Node() {
        SetChannelName("FuzzNode");
        ChildCreation record;
        record.channelType.typeGUID = kNodeType;
        record.childPosition = 0;
        SetChildCreationCount(1);
        SetChildCreateType(record, 0);
        record.childPosition = -1;
        SetChildCreateType(record, 1);
    }
    bool SaveChannel(OrnFileSaver& saver) override {
        return Orn_Channel::SaveChannel(saver) &&
               saver.SaveChunk("FZDA", data.data(), static_cast<std::uint32_t>(data.size()));
    }
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override {
        if (!Orn_Channel::LoadChannel(loader, group)) return false;
        if (loader.GetInfoIfTag("FZDA")) {
            if (loader.IsMarker() || loader.GetSizeDataBlock() > 4096) return false;
            data.resize(loader.GetSizeDataBlock());
            loader.CopyTagDataToPointer(data.data(), static_cast<std::uint32_t>(data.size()));
        }
        return true;
    }
    std::vector<std::uint8_t> data;
};

inline void Register(EngineInterface& engine) {
    ChannelType node;
    node.SetName("FuzzNode");
    node.typeGUID = kNodeType;
    node.baseTypeGUID = kNodeType;
    engine.RegisterType(
        node, [] { return new Node; }, "built-in");
    ChannelType other;  // a plain channel whose base type is the node's
    other.SetName("FuzzOther");
    other.typeGUID = kOtherType;
    other.baseTypeGUID = kNodeType;
    engine.RegisterType(
        other, [] { return new Orn_Channel; }, "built-in");
}

}  // namespace scenefuzz
