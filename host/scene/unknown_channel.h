// A stand-in for a channel whose record cannot be turned into a live channel:
// its type is unknown to the engine (its plug-in is missing), or its plug-in
// refused the record. The placeholder keeps the type GUIDs, the record bytes
// and the child slots exactly as the scene file held them, so saving the
// scene again writes the channel unchanged and nothing is lost.
//
// It never passes for the type it stands in for: its own type record is the
// placeholder type (kPlaceholderType), so type checks, GetChannelFromChannel
// and the engine's IsTypeOf see it as what it is, and no link that expects a
// channel type accepts it. Where the file linked it under a live channel, the
// slot stays empty for live code and the scene keeps the link only for
// saving (ChannelInternal::HoldChild).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/channel/channel.h"

namespace velmora {

// The type every placeholder answers with; no plug-in has it.
inline constexpr GUID kPlaceholderType = MakeGuid("C21B29F8-1CEB-4AE5-A587-8B2956C86AB8");

class VELMORA_API UnknownChannel : public Orn_Channel {
public:
    // `type` and `baseType`: the GUIDs the file gave the channel.
    UnknownChannel(const GUID& type, const GUID& baseType, std::vector<std::uint8_t> record);
    ~UnknownChannel() override;

    // Writes the kept record bytes back as they were read.
    bool SaveChannel(OrnFileSaver& saver) override;
    // Reads only the channel name from the base record, if the record starts
    // with one (for display); the record itself is never changed. Always true.
    bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) override;

    // Itself only for the placeholder type: never for the type it stands in for.
    Orn_Channel* GetChannelFromChannel(const GUID& type) override;

    // The type GUIDs of the channel the file held (written back on saving).
    const GUID& GetSavedType() const { return savedType_; }
    const GUID& GetSavedBaseType() const { return savedBaseType_; }
    const std::vector<std::uint8_t>& GetRecord() const { return record_; }
    // Why the record is kept instead of loaded (for messages).
    const std::string& GetReason() const { return reason_; }
    void SetReason(std::string reason) { reason_ = std::move(reason); }

    // Child slots. A placeholder knows nothing of the links its real type
    // declares, so it re-creates each saved slot at the next flat position
    // under a private link of its own and remembers the saved link index.
    // `child` may be null for a slot that was empty.
    void RestoreSlot(Orn_Channel* child, int savedLink);
    int GetSlotCount() const { return static_cast<int>(savedLinks_.size()); }
    // The link index the slot had in the file; -1 for none or outside.
    int GetSavedLink(int flatPosition) const;

private:
    GUID savedType_;
    GUID savedBaseType_;
    std::vector<std::uint8_t> record_;
    std::vector<int> savedLinks_;
    std::string reason_;
};

}  // namespace velmora
