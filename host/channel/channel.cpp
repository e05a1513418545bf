/*
 * Keeps the graph of channels and the edits made to it. A parent's children_ slots point down and
 * a child's parents_ entries point back, one entry per slot, and both sides change together so
 * that either end can be destroyed first. SetChild finds the slot through the declared links in
 * links_, after checking for cycles and accepted types. Graph edits also raise a per-thread count
 * that ChannelEditCount reports. ChannelInternal adds empty slots and held placeholders, which
 * GetChild does not return. Saving and loading of the name and the making of absolute paths are
 * here too.
 */
#include "host/channel/channel.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/engine/engine.h"
#include "host/stream/stream.h"

ChannelInternal channelInternal;

namespace {
// Bounds the allocation in LoadChannel, whose size comes from the file.
constexpr std::uint32_t kMaxChannelNameBlock = 4096;
const char kNameTag[] = "OCNA";
}  // namespace

ChannelType::ChannelType() : name{}, typeGUID{}, baseTypeGUID{}, flags(0) {}

// Clearing the whole array first and copying at most one byte less than its size keeps name
// terminated; longer text is cut and null gives an empty name. The text must not point into name
// itself.
void ChannelType::SetName(const char* text) {
    std::memset(name, 0, sizeof name);
    if (text) std::strncpy(name, text, sizeof name - 1);
}

// A childPosition of -1 makes an open link, which can hold many children; 0 or more makes a fixed
// link, whose one child sits at exactly that slot.
ChildCreation::ChildCreation() : childPosition(-1), required(false), hidden(false), linkName{} {
    std::uint8_t filler[16];
    std::memset(filler, 0x11, sizeof filler);
    channelType.typeGUID = velmora::GuidFromBytes(filler);
    channelType.baseTypeGUID = channelType.typeGUID;
}

void ChildCreation::SetLinkName(const char* text) {
    std::memset(linkName, 0, sizeof linkName);
    if (text) std::strncpy(linkName, text, sizeof linkName - 1);
}

// ---------------------------------------------------------------- edits

namespace {
// Read on every GetMatrix of a blender. Initial-exec: a plain load at a fixed
// offset from the thread pointer instead of a call to find this library's
// block. The library is linked by the program (or loaded with its engine),
// and eight bytes fit the room every system keeps for such late loads.
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t t_channelEdits = 0;
}  // namespace

std::uint64_t velmora::ChannelEditCount() { return t_channelEdits; }
// The count belongs to the calling thread, so an edit on one thread does not show in the count
// another thread reads.
void velmora::NoteChannelEdit() { ++t_channelEdits; }

// ---------------------------------------------------------------- channel

// Creating, copying, linking and destroying channels are edits: a new entry
// can make an index resolve where it did not.
Orn_Channel::Orn_Channel() : engineInterface(EngineInterface::Current()) { velmora::NoteChannelEdit(); }

// Children, parents, group and engine ownership are not copied. Copied slots would point at
// children that have no matching parent entry for the new channel.
Orn_Channel::Orn_Channel(const Orn_Channel& other)
    : DllInterface(),
      engineInterface(other.engineInterface),
      type_(other.type_),
      name_(other.name_),
      links_(other.links_),
      timeStamp_(other.timeStamp_) {
    velmora::NoteChannelEdit();
}

Orn_Channel& Orn_Channel::operator=(const Orn_Channel& other) {
    if (this != &other) {
        velmora::NoteChannelEdit();
        // An engine-owned or shared channel stays with its engine: that
        // engine must hear of its destruction.
        if (!ownedByEngine_ && !sharedByEngine_) engineInterface = other.engineInterface;
        // The target keeps its own children, parents and group; only the description of the
        // channel changes.
        type_ = other.type_;
        name_ = other.name_;
        links_ = other.links_;
        timeStamp_ = other.timeStamp_;
    }
    return *this;
}

Orn_Channel::~Orn_Channel() {
    velmora::NoteChannelEdit();
    DetachAll();
    if (group_) {
        auto& list = group_->channels_;
        // The entry is set to null instead of erased, so the channels after it keep their indexes
        // in the group.
        std::replace(list.begin(), list.end(), this, static_cast<Orn_Channel*>(nullptr));
        group_ = nullptr;
    }
    if (ownedByEngine_ && engineInterface) engineInterface->ForgetChannel(this);
    if (sharedByEngine_ && engineInterface) engineInterface->ForgetShared(this);
}

void Orn_Channel::DetachAll() {
    // Our children forget us as parent.
    for (auto& slot : children_) {
        if (slot.channel) slot.channel->RemoveParent(this);
        if (slot.held) slot.held->RemoveParent(this);
    }
    children_.clear();
    // Our parents forget us as child.
    std::vector<Orn_Channel*> parents;
    // The list is taken out first, leaving this channel without parents while their slots are
    // cleared.
    parents.swap(parents_);
    // A parent that holds this channel in two slots is listed twice. One visit clears both slots,
    // so duplicates are dropped.
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    for (Orn_Channel* parent : parents)
        for (auto& slot : parent->children_) {
            // The slot stays, empty, with its link number: siblings keep their positions and
            // SetChild can fill it again.
            if (slot.channel == this) slot.channel = nullptr;
            if (slot.held == this) slot.held = nullptr;
        }
}

void Orn_Channel::AddParent(Orn_Channel* parent) { parents_.push_back(parent); }

// Erases a single entry, because a child linked twice by one parent must still know that parent
// after losing one of the links.
void Orn_Channel::RemoveParent(Orn_Channel* parent) {
    auto it = std::find(parents_.begin(), parents_.end(), parent);
    if (it != parents_.end()) parents_.erase(it);
}

int Orn_Channel::CallChannel(int, void*) { return 0; }
void Orn_Channel::OneTimeInitialize() {}
int Orn_Channel::DoEvent(int, void*) { return 0; }
ChannelType* Orn_Channel::GetChannelType() { return &type_; }
void Orn_Channel::SetChannelInterfaceType(ChannelType* type) {
    if (type) type_ = *type;
}
// An exact match needs no engine; a derived type is recognised only through the engine's IsTypeOf.
// Children are not searched.
Orn_Channel* Orn_Channel::GetChannelFromChannel(const GUID& type) {
    if (type_.typeGUID == type) return this;
    if (engineInterface && engineInterface->IsTypeOf(type_.typeGUID, type)) return this;
    return nullptr;
}
std::uint32_t Orn_Channel::GetTimeStamp() { return timeStamp_; }
void Orn_Channel::SetTimeStamp(std::uint32_t stamp) { timeStamp_ = stamp; }
void Orn_Channel::DoDependencyInit() {}
void Orn_Channel::CheckIndexNrRemoval(int) {}
Orn_Channel* Orn_Channel::GetInternalChild(int) { return nullptr; }

bool Orn_Channel::SaveChannel(OrnFileSaver& saver) {
    // The terminator is saved too, so "walk" takes five bytes and an empty name one.
    return saver.SaveChunk(kNameTag, name_.c_str(), static_cast<std::uint32_t>(name_.size() + 1)) && saver.Ok();
}

bool Orn_Channel::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup*) {
    velmora::NoteChannelEdit();
    if (!loader.Ok()) return false;
    // A missing name chunk is no error: the old name stays and the result depends on the loader's
    // state alone.
    if (loader.GetInfoIfTag(kNameTag)) {
        std::uint32_t size = loader.GetSizeDataBlock();
        // Checked before the string is allocated, so a huge size in a damaged file costs no
        // memory.
        if (loader.IsMarker() || size > kMaxChannelNameBlock) return false;
        std::string text(size, '\0');
        loader.CopyTagDataToPointer(text.data(), size);
        // Cuts the name at its first zero, which drops the saved terminator. A block without one
        // is fine, since c_str() supplies it.
        text.resize(std::strlen(text.c_str()));
        name_ = std::move(text);
    }
    return loader.Ok();
}

void Orn_Channel::SetChannelName(const char* name) { name_ = name ? name : ""; }

// Changes the link records only; children already linked stay in their slots.
void Orn_Channel::SetChildCreationCount(int count) {
    if (count < 0) count = 0;
    links_.resize(static_cast<std::size_t>(count));
}

void Orn_Channel::SetChildCreateType(const ChildCreation& record, int index) {
    if (index < 0) return;
    // Grows the list as needed: index 3 on an empty list makes four records, the first three with
    // default values.
    if (static_cast<std::size_t>(index) >= links_.size()) links_.resize(static_cast<std::size_t>(index) + 1);
    links_[static_cast<std::size_t>(index)] = record;
}

const ChildCreation* Orn_Channel::GetChildCreateType(int index) const {
    if (index < 0 || index >= GetChildCreationCount()) return nullptr;
    // Points into links_, so it must not be kept across a call that resizes the list.
    return &links_[static_cast<std::size_t>(index)];
}

Orn_Channel* Orn_Channel::GetChild(int i) const {
    if (i < 0 || i >= GetChildCount()) return nullptr;
    return children_[static_cast<std::size_t>(i)].channel;
}

int Orn_Channel::GetChildLink(int i) const {
    if (i < 0 || i >= GetChildCount()) return -1;
    return children_[static_cast<std::size_t>(i)].link;
}

Orn_Channel* Orn_Channel::GetChildFromLinkPosition(int link, int position) const {
    const ChildCreation* record = GetChildCreateType(link);
    if (!record || position < 0) return nullptr;
    if (record->childPosition >= 0) {
        // A fixed link holds the child at its position; any position asked
        // of it means that one child.
        if (position != 0 && position != record->childPosition) return nullptr;
        int at = record->childPosition;
        // The slot may exist only because a higher position was filled, so its link number is
        // checked before its child is returned.
        return GetChildLink(at) == link ? GetChild(at) : nullptr;
    }
    int seen = 0;
    // Empty slots of the link count as well. With slot links 1, 0, 1, position 1 of link 1 is slot
    // 2, whether or not slot 0 has a child.
    for (const auto& slot : children_)
        if (slot.link == link && seen++ == position) return slot.channel;
    return nullptr;
}

bool Orn_Channel::LinkAccepts(int link, Orn_Channel* child) {
    const ChildCreation* record = GetChildCreateType(link);
    if (!record) return false;
    // Null passes for a declared link, which lets SetChild empty a slot.
    if (!child) return true;
    const ChannelType* type = child->GetChannelType();
    if (!type) return false;
    const GUID& accepted = record->channelType.typeGUID;
    if (type->typeGUID == accepted || type->baseTypeGUID == accepted) return true;
    EngineInterface* engine = engineInterface ? engineInterface : child->engineInterface;
    return engine && (engine->IsTypeOf(type->typeGUID, accepted) || engine->IsTypeOf(type->baseTypeGUID, accepted));
}

// Takes the first link in declaration order that accepts the child. An open link has room at all
// times, a fixed one only while its position has no child.
int Orn_Channel::LinkForAppend(Orn_Channel* child) {
    for (int l = 0; l < GetChildCreationCount(); ++l) {
        const int fixed = links_[static_cast<std::size_t>(l)].childPosition;
        const bool room = fixed < 0 || GetChild(fixed) == nullptr;
        if (room && LinkAccepts(l, child)) return l;
    }
    return -1;
}

bool Orn_Channel::LinkWouldMakeCycle(const Orn_Channel* child) const {
    if (!child) return false;
    // Everything reached from the child, without recursion: a hostile scene
    // may hold chains of any depth. Placeholders a slot holds for saving
    // count too: the saved graph must have no cycle either.
    std::vector<const Orn_Channel*> pending{child};
    std::unordered_set<const Orn_Channel*> seen{child};
    while (!pending.empty()) {
        const Orn_Channel* at = pending.back();
        pending.pop_back();
        if (at == this) return true;
        // A channel enters seen when it is queued, so one reached by several paths is visited
        // once.
        for (const auto& slot : at->children_)
            for (const Orn_Channel* next : {slot.channel, slot.held})
                if (next && seen.insert(next).second) pending.push_back(next);
    }
    return false;
}

bool Orn_Channel::RefuseCycle(const Orn_Channel* child, int link) const {
    // Past this line child is not null, because a null child never makes a cycle.
    if (!LinkWouldMakeCycle(child)) return false;
    EngineInterface* engine = engineInterface ? engineInterface : child->engineInterface;
    if (!engine) engine = EngineInterface::Current();
    if (engine) {
        const ChildCreation* record = GetChildCreateType(link);
        const std::string at = record ? " at link '" + std::string(record->linkName) + "'" : std::string();
        const std::string text = child == this ? "link refused: '" + name_ + "' cannot be linked to itself" + at
                                               : "link refused: linking '" + child->name_ + "' below '" + name_ + "'" +
                                                     at + " would make a cycle ('" + name_ +
                                                     "' is already reached from '" + child->name_ + "')";
        engine->warningMessage(text.c_str());
    }
    return true;
}

// With link -1 the link is chosen by type and the child appended. A null child empties the slot
// that link and position name. An attempt counts as an edit even when it is refused.
bool Orn_Channel::SetChild(Orn_Channel* child, int link, int position) {
    velmora::NoteChannelEdit();
    if (link == -1) {
        if (!child) return false;
        link = LinkForAppend(child);
        if (link < 0) return false;
        position = -1;
    }
    // Runs before any slot is touched, so a refused link leaves the graph as it was.
    if (RefuseCycle(child, link)) return false;
    auto place = [&](std::size_t at, int slotLink) {
        // Filling position 2 of an empty list makes three slots, the first two unlinked.
        if (at >= children_.size()) children_.resize(at + 1, ChildSlot{});
        ChildSlot& slot = children_[at];
        // The old child loses its entry before the new one gains its own, so placing the same
        // child again still leaves one entry for this slot.
        if (slot.channel) slot.channel->RemoveParent(this);
        if (slot.held) slot.held->RemoveParent(this);  // what the file held gives way
        slot.held = nullptr;
        slot.channel = child;
        slot.link = slotLink;
        if (child) child->AddParent(this);
    };
    const ChildCreation* record = GetChildCreateType(link);
    if (!record || !LinkAccepts(link, child)) return false;
    if (record->childPosition >= 0) {
        place(static_cast<std::size_t>(record->childPosition), link);
        return true;
    }
    // Replaces the child at that position among the link's slots. A position beyond them falls
    // through to appending, so position 5 of a link with two slots adds a third.
    if (position >= 0) {
        int seen = 0;
        for (std::size_t i = 0; i < children_.size(); ++i)
            if (children_[i].link == link && seen++ == position) {
                place(i, link);
                return true;
            }
    }
    if (!child) return false;
    // Appending skips the positions that fixed links hold, so that linking a
    // fixed link later does not silently unlink a child of an open link.
    std::size_t at = children_.size();
    // Repeats until a whole pass finds no clash, because links_ need not be sorted by position.
    // With two slots and fixed positions declared as 3, then 2, the first pass moves from 2 to 3,
    // the second from 3 to 4, and the third accepts 4.
    for (bool reserved = true; reserved;) {
        reserved = false;
        for (const auto& declared : links_)
            if (declared.childPosition >= 0 && static_cast<std::size_t>(declared.childPosition) == at) {
                reserved = true;
                ++at;
            }
    }
    place(at, link);
    return true;
}

void Orn_Channel::RemoveChild(Orn_Channel* child) {
    if (!child) return;
    velmora::NoteChannelEdit();
    // Clears every slot that holds the child, dropping one parent entry for each. The slots
    // remain, so other children do not move.
    for (auto& slot : children_) {
        if (slot.channel == child) {
            slot.channel = nullptr;
            child->RemoveParent(this);
        }
        if (slot.held == child) {
            slot.held = nullptr;
            child->RemoveParent(this);
        }
    }
}

// True once for each new render count, so a channel reached through several parents can do its
// work on the first call only. Without an engine it is false.
bool Orn_Channel::CheckRenderCount() {
    if (!engineInterface) return false;
    std::uint64_t count = engineInterface->GetRenderCount();
    if (count == lastRenderCount_) return false;
    lastRenderCount_ = count;
    return true;
}

// ---------------------------------------------------------------- internal flags

void ChannelInternal::AppendUnlinkedSlot(Orn_Channel* channel) {
    if (channel) channel->children_.push_back(Orn_Channel::ChildSlot{});
}

// Accepts a placeholder only in an existing slot that is wholly empty. The parent entry lets the
// child's destructor clear the slot, and SetChild drops the placeholder when it fills that slot.
bool ChannelInternal::HoldChild(Orn_Channel* parent, int position, Orn_Channel* child) {
    if (!parent || !child || position < 0 || position >= parent->GetChildCount()) return false;
    if (parent->LinkWouldMakeCycle(child)) return false;
    Orn_Channel::ChildSlot& slot = parent->children_[static_cast<std::size_t>(position)];
    if (slot.channel || slot.held) return false;
    slot.held = child;
    child->AddParent(parent);
    return true;
}

Orn_Channel* ChannelInternal::GetHeldChild(const Orn_Channel* parent, int position) const {
    if (!parent || position < 0 || position >= parent->GetChildCount()) return nullptr;
    return parent->children_[static_cast<std::size_t>(position)].held;
}

void ChannelInternal::SetIgnoreTreeCount(Orn_Channel* channel, bool ignore) {
    if (channel) channel->ignoreTreeCount_ = ignore;
}

bool ChannelInternal::GetIgnoreTreeCount(const Orn_Channel* channel) const {
    return channel && channel->ignoreTreeCount_;
}

// ---------------------------------------------------------------- paths

bool Orn_String::MakeFULLName(char* buffer, std::size_t capacity) {
    if (!buffer || capacity == 0) return false;
    const std::size_t length = strnlen(buffer, capacity);
    // A length equal to the capacity means no terminator was found within the buffer.
    if (length == capacity || length == 0) return false;
    std::string path(buffer, length);
    if (path.front() != '/') {
        std::vector<char> cwd(4096);
        while (!getcwd(cwd.data(), cwd.size())) {
            // Only a buffer that is too small is worth another try; it doubles from 4096 bytes and
            // gives up once a try with more than 1 MiB fails.
            if (errno != ERANGE || cwd.size() > (1u << 20)) return false;
            cwd.resize(cwd.size() * 2);
        }
        path = std::string(cwd.data()) + "/" + path;
    }
    // Works on the text alone, without asking the file system, so symbolic links are not followed.
    // "/a/./b//../c" becomes "/a/c", and ".." at the root is ignored.
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    std::string result;
    for (const auto& part : parts) result += "/" + part;
    if (result.empty()) result = "/";
    // The caller's buffer is written only after the result and its terminator are known to fit, so
    // on failure it keeps the original path.
    if (result.size() + 1 > capacity) return false;
    std::memcpy(buffer, result.c_str(), result.size() + 1);
    return true;
}
