/*
 * Carries a channel's record and child slots from load to save without interpreting them. The
 * constructor takes the record whole; slots are then added one by one, and their order alone fixes
 * their positions.
 */
#include "host/scene/unknown_channel.h"

#include "host/stream/stream.h"

namespace velmora {

UnknownChannel::UnknownChannel(const GUID& type, const GUID& baseType, std::vector<std::uint8_t> record)
    : savedType_(type), savedBaseType_(baseType), record_(std::move(record)) {
    ChannelType t;
    t.SetName("Placeholder");
    t.typeGUID = kPlaceholderType;
    t.baseTypeGUID = kPlaceholderType;
    SetChannelInterfaceType(&t);
}

UnknownChannel::~UnknownChannel() = default;

Orn_Channel* UnknownChannel::GetChannelFromChannel(const GUID& type) {
    return type == kPlaceholderType ? this : nullptr;
}

bool UnknownChannel::SaveChannel(OrnFileSaver& saver) { return saver.SaveRaw(record_.data(), record_.size()); }

bool UnknownChannel::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    // The result is ignored: a failure here costs at most the display name, since SaveChannel
    // writes record_.
    Orn_Channel::LoadChannel(loader, group);
    return true;
}

void UnknownChannel::RestoreSlot(Orn_Channel* child, int savedLink) {
    // Calls must follow flat order, empty slots included: (A, 2), (null, -1), (B, 0) puts B at
    // position 2 with saved link 0.
    const int position = static_cast<int>(savedLinks_.size());
    savedLinks_.push_back(savedLink);
    if (!child) return;
    // A private fixed link per slot that accepts exactly this child's type.
    ChildCreation record;
    if (const ChannelType* type = child->GetChannelType()) record.channelType = *type;
    record.childPosition = position;
    SetChildCreateType(record, position);
    SetChild(child, position, position);
}

int UnknownChannel::GetSavedLink(int flatPosition) const {
    if (flatPosition < 0 || flatPosition >= GetSlotCount()) return -1;
    return savedLinks_[static_cast<std::size_t>(flatPosition)];
}

}  // namespace velmora
