/*
 * Saves a set of channels and the links between them as tagged chunks, and builds them again from
 * such data. Writing puts out a header, a chunk per channel with its type GUIDs and its own
 * record, a link table and an end marker; the table names channels by their index in GetChannels.
 * Loading checks the whole structure before it makes anything, then creates the channels in file
 * order, restores the links slot by slot, runs DoDependencyInit and swaps the new group in. A
 * channel that cannot be made becomes an UnknownChannel holding its record bytes. Saving, loading
 * and destroying run with the scene's engine bound as current.
 */
#include "host/scene/scene.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "host/scene/unknown_channel.h"
#include "host/stream/stream.h"

namespace velmora {

namespace {

constexpr char kHeaderTag[] = "VSCN";
constexpr char kChannelTag[] = "SCCH";
constexpr char kLinksTag[] = "SCLK";
constexpr char kEndTag[] = "SEND";
// The header's data is two 32-bit numbers: the format version and the channel count.
constexpr std::uint32_t kHeaderSize = 8;
constexpr std::uint32_t kChannelPrefixSize = 32;  // type GUID + base type GUID
// A link table entry is four 32-bit numbers: parent index, flat position, link and child index.
// WriteScene and SceneReader::Read must keep to the same order.
constexpr std::uint32_t kSlotSize = 16;
// The smallest channel chunk: a header and the two GUIDs.
constexpr std::uint32_t kMinChannelChunk = ORN_CHUNK_HEADER_SIZE + kChannelPrefixSize;

// Stores the lowest byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02 01.
// GetU32 is its inverse, and the two have to change together.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t GetU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// The type GUIDs a channel is saved with: a placeholder's are those of the
// channel it stands in for.
bool SavedTypes(Orn_Channel* channel, GUID& type, GUID& baseType) {
    // The placeholder test comes first: asking the placeholder for its own record instead could
    // lose the type GUIDs the channel had in the file it was loaded from.
    if (auto* unknown = dynamic_cast<UnknownChannel*>(channel)) {
        type = unknown->GetSavedType();
        baseType = unknown->GetSavedBaseType();
        return true;
    }
    const ChannelType* record = channel->GetChannelType();
    if (!record) return false;
    type = record->typeGUID;
    baseType = record->baseTypeGUID;
    return true;
}

// Names a channel in messages. With a null channel it gives just "channel 3", which loading uses
// before the channel exists; otherwise the name is added, and the type when SavedTypes finds one.
std::string Describe(int index, Orn_Channel* channel) {
    std::string text = "channel " + std::to_string(index);
    if (!channel) return text;
    text += " ('" + std::string(channel->GetChannelName()) + "'";
    GUID type, baseType;
    if (SavedTypes(channel, type, baseType)) text += ", type " + FormatGuid(type);
    return text + ")";
}

// How many child slots a channel has and which link each belongs to; a
// placeholder answers with the slots it was loaded with.
int SlotCount(Orn_Channel* channel) {
    if (auto* unknown = dynamic_cast<UnknownChannel*>(channel))
        return std::max(unknown->GetSlotCount(), channel->GetChildCount());
    return channel->GetChildCount();
}

// Gives the link the slot is saved under; -1 stands for a slot of no link, as in the link table.
int SlotLink(Orn_Channel* channel, int position) {
    if (auto* unknown = dynamic_cast<UnknownChannel*>(channel)) return unknown->GetSavedLink(position);
    return channel->GetChildLink(position);
}

// Appends an empty slot at `link` (-1: belonging to no link). A slot of a
// link is made by linking a stand-in of the link's type and unlinking it
// again, so the public linking rules decide the slot's place exactly as they
// did when the slot was first made.
bool AppendEmptySlot(Orn_Channel* parent, int link) {
    // The new slot has to land at this flat position. A link with a fixed childPosition can take
    // it there and nowhere else: childPosition 2 on a parent with one slot (at = 1) returns false
    // before anything is linked.
    const int at = parent->GetChildCount();
    if (link < 0) {
        channelInternal.AppendUnlinkedSlot(parent);
        return true;
    }
    const ChildCreation* record = parent->GetChildCreateType(link);
    if (!record || (record->childPosition >= 0 && record->childPosition != at)) return false;
    ChannelType type;
    type.typeGUID = record->channelType.typeGUID;
    type.baseTypeGUID = type.typeGUID;
    Orn_Channel standIn;
    standIn.SetChannelInterfaceType(&type);
    if (!parent->SetChild(&standIn, link, -1)) return false;
    parent->RemoveChild(&standIn);
    // Confirms that the slot outlived the unlinking and still belongs to the link; if the parent
    // dropped it or filed it elsewhere, the caller gets false.
    return parent->GetChildCount() == at + 1 && parent->GetChildLink(at) == link;
}

// Re-creates the slot at flat `position` of a live channel. False when the
// channel's links no longer allow it (the slot is then left empty). A child
// saved under no link comes back only at a fixed link of its position that
// takes it: a live channel holds no child outside its links.
bool RestoreSlot(Orn_Channel* parent, int position, int link, Orn_Channel* child) {
    // Looks through the parent's links for one fixed at this position that accepts the child, and
    // takes the first. An empty slot of no link skips the search and keeps -1.
    if (link < 0 && child) {
        for (int l = 0; l < parent->GetChildCreationCount() && link < 0; ++l)
            if (parent->GetChildCreateType(l)->childPosition == position && parent->LinkAccepts(l, child)) link = l;
        if (link < 0) return false;
    }
    const ChildCreation* record = parent->GetChildCreateType(link);
    if (link >= 0 && !record) return false;
    // A fixed link has one possible flat position, so an entry that puts it elsewhere does not fit
    // this channel's links.
    if (record && record->childPosition >= 0 && record->childPosition != position) return false;
    const int count = parent->GetChildCount();
    if (position < count) {
        // The channel made this slot itself (in its constructor or its
        // record); replace what is there when the slot is of the same link.
        if (link < 0 || parent->GetChildLink(position) != link) return false;
        // SetChild counts within the link, not over all slots, so the flat position is converted
        // by counting earlier slots of the same link. With slots of links 0, 1, 1, flat position 2
        // is number 1 of link 1. A link with a fixed position uses 0.
        int k = 0;
        for (int i = 0; i < position; ++i)
            if (parent->GetChildLink(i) == link) ++k;
        return parent->SetChild(child, link, record->childPosition >= 0 ? 0 : k);
    }
    if (!child) return AppendEmptySlot(parent, link);
    if (!parent->SetChild(child, link, -1)) return false;
    // Linking succeeded, but the child must also be the last slot and sit at the flat position the
    // file gave, since later entries of this parent count on from there.
    return parent->GetChildCount() == position + 1 && parent->GetChild(position) == child;
}

// A channel chunk as found in the file. The record points into the caller's bytes and is not a
// copy, so those bytes must stay in place until loading is done.
struct ChannelEntry {
    GUID type;
    GUID baseType;
    const std::uint8_t* record;
    std::uint32_t size;
    std::uint32_t offset;  // of the record in the file
};

// One child slot of a parent. The parent and child are indices in file order, the position counts
// over all the parent's slots, and -1 means no link or no child.
struct SlotEntry {
    std::uint32_t parent;
    std::uint32_t position;
    std::int32_t link;
    std::int32_t child;
};

}  // namespace

// ---------------------------------------------------------------- scene

Scene::Scene(EngineInterface* engine) : engine_(engine), group_(std::make_unique<Orn_ChannelGroup>(engine)) {}

// The group is reset by hand while the binding is alive. Left to the member's own destruction, the
// channels would be destroyed after the binding had ended, with another engine or none as current.
Scene::~Scene() {
    EngineBinding bind(engine_ ? engine_ : EngineInterface::Current());
    group_.reset();
}

// Skips the group's empty entries, so scene indices are dense and can differ from group indices:
// for entries A, empty, B the channel B has scene index 1 but group index 2. Saved files use the
// scene index, and removing a channel moves those after it down.
std::vector<Orn_Channel*> Scene::GetChannels() const {
    std::vector<Orn_Channel*> out;
    for (int i = 0; i < group_->GetChannelCount(); ++i)
        if (Orn_Channel* channel = group_->GetChannel(i)) out.push_back(channel);
    return out;
}

int Scene::GetChannelCount() const { return static_cast<int>(GetChannels().size()); }

// Builds the dense list anew on each call, so a loop over many channels does better to call
// GetChannels once. An index out of range gives null.
Orn_Channel* Scene::GetChannel(int i) const {
    auto channels = GetChannels();
    return i >= 0 && i < static_cast<int>(channels.size()) ? channels[static_cast<std::size_t>(i)] : nullptr;
}

int Scene::IndexOf(const Orn_Channel* channel) const {
    auto channels = GetChannels();
    for (std::size_t i = 0; i < channels.size(); ++i)
        if (channels[i] == channel) return static_cast<int>(i);
    return -1;
}

// The engine owns the new channel at first; adding it to the scene's group moves the ownership
// there. Null comes back without an engine or for a type the engine cannot make.
Orn_Channel* Scene::CreateChannel(const GUID& type) {
    if (!engine_) return nullptr;
    Orn_Channel* channel = engine_->CreateChannelOfType(type, 0, 0);
    if (channel) AddChannel(channel);
    return channel;
}

// An engine already set on the channel is kept. The result is the scene index, not the one the
// group returns, because the group also counts empty entries.
int Scene::AddChannel(Orn_Channel* channel) {
    if (!channel) return -1;
    if (!channel->engineInterface) channel->engineInterface = engine_;
    group_->AddChannel(channel);
    return IndexOf(channel);
}

bool Scene::RemoveChannel(Orn_Channel* channel) {
    // Membership is checked first, so a channel of another scene is left alone and false is
    // returned.
    if (!channel || group_->IndexOf(channel) < 0) return false;
    EngineBinding bind(engine_ ? engine_ : EngineInterface::Current());
    delete channel;  // its destructor empties its group entry and its links
    return true;
}

void Scene::Clear() {
    EngineBinding bind(engine_ ? engine_ : EngineInterface::Current());
    // The assignment installs the new empty group and then destroys the old one with its channels,
    // still inside the binding.
    group_ = std::make_unique<Orn_ChannelGroup>(engine_);
}

// ---------------------------------------------------------------- saving

namespace {

// Tells the engine's channels the scene file they are loaded from or saved
// to, for one load or save, and puts back what it told before.
class SceneFileScope {
public:
    SceneFileScope(EngineInterface* engine, const std::string& path) : engine_(engine) {
        if (!engine_) return;
        // Copied before the change, because GetSceneFile returns a reference to the string that
        // SetSceneFile replaces.
        previous_ = engine_->GetSceneFile();
        engine_->SetSceneFile(path);
    }
    ~SceneFileScope() {
        if (engine_) engine_->SetSceneFile(std::move(previous_));
    }
    SceneFileScope(const SceneFileScope&) = delete;
    SceneFileScope& operator=(const SceneFileScope&) = delete;

private:
    EngineInterface* engine_;
    std::string previous_;
};

// Writes the whole scene into `saver`, warning about links it cannot save.
Status WriteScene(const std::vector<Orn_Channel*>& channels, EngineInterface* engine, OrnFileSaver& saver) {
    EngineBinding bind(engine ? engine : EngineInterface::Current());
    // Maps each channel to its place in the list, which is the number the link table stores for a
    // child.
    std::map<const Orn_Channel*, std::int32_t> index;
    for (std::size_t i = 0; i < channels.size(); ++i) index[channels[i]] = static_cast<std::int32_t>(i);

    std::vector<std::uint8_t> header;
    PutU32(header, kSceneFormatVersion);
    PutU32(header, static_cast<std::uint32_t>(channels.size()));
    saver.SaveChunk(kHeaderTag, header.data(), kHeaderSize);

    for (std::size_t i = 0; i < channels.size(); ++i) {
        Orn_Channel* channel = channels[i];
        // The record is written to its own memory buffer first, because the chunk's size goes out
        // before its data and is not known until SaveChannel has finished.
        OrnFileSaver record;
        record.OpenMemory();
        const bool saved = channel->SaveChannel(record);
        // A zero-length raw write checks that the last block got all its bytes.
        if (!saved || !record.SaveRaw(nullptr, 0)) {
            std::string why = Describe(static_cast<int>(i), channel) + ": SaveChannel failed";
            if (!record.Ok()) why += ": " + record.Error();
            return Status::Failure(why);
        }
        // Stays all zero when the channel has no type record; the 32 bytes are written either way,
        // so the record starts at the same place in each chunk.
        std::uint8_t guids[kChannelPrefixSize] = {};
        GUID type, baseType;
        if (SavedTypes(channel, type, baseType)) {
            GuidToBytes(type, guids);
            GuidToBytes(baseType, guids + 16);
        }
        // Added in 64 bits, so that the 32 bytes of GUIDs cannot wrap a large record round to a
        // small size before the test below.
        const std::uint64_t size = std::uint64_t(kChannelPrefixSize) + record.GetBufferSize();
        if (size >= ORN_MARKER_SIZE)
            return Status::Failure(Describe(static_cast<int>(i), channel) + ": record too large");
        saver.SaveTag(kChannelTag);
        saver.SaveBlockSize(static_cast<std::uint32_t>(size));
        saver.SaveDataToFile(guids, kChannelPrefixSize);
        saver.SaveDataToFile(record.GetBuffer(), record.GetBufferSize());
        if (!saver.Ok()) return Status::Failure(saver.Error());
    }

    Status status;
    std::vector<std::uint8_t> slots;
    for (std::size_t p = 0; p < channels.size(); ++p) {
        Orn_Channel* parent = channels[p];
        const int count = SlotCount(parent);
        for (int k = 0; k < count; ++k) {
            std::int32_t child = -1;
            Orn_Channel* linked = parent->GetChild(k);
            // GetChild shows such a slot as empty, so the held placeholder is asked for
            // separately; without this its link would be lost on the next save.
            if (!linked) linked = channelInternal.GetHeldChild(parent, k);  // a placeholder kept for saving
            if (linked) {
                auto it = index.find(linked);
                if (it != index.end()) {
                    child = it->second;
                } else {
                    // A child outside the list has no index to store. The slot is still written,
                    // with child -1, so the positions after it stay the same.
                    status.warnings.push_back(Describe(static_cast<int>(p), parent) + ": the child at position " +
                                              std::to_string(k) + " ('" + linked->GetChannelName() +
                                              "') is not part of the scene; its link is not saved");
                }
            }
            // Parents and positions go out in rising order with none left out, which the reader
            // demands. A link or child of -1 is stored as 0xFFFFFFFF and turns back into -1 when
            // read.
            PutU32(slots, static_cast<std::uint32_t>(p));
            PutU32(slots, static_cast<std::uint32_t>(k));
            PutU32(slots, static_cast<std::uint32_t>(SlotLink(parent, k)));
            PutU32(slots, static_cast<std::uint32_t>(child));
        }
    }
    if (slots.size() >= ORN_MARKER_SIZE) {
        status.error = "link table too large";
        return status;
    }
    // Written even without slots: the reader insists on the chunk and accepts a size of zero.
    saver.SaveChunk(kLinksTag, slots.data(), static_cast<std::uint32_t>(slots.size()));
    saver.SaveTag(kEndTag);
    if (!saver.Ok()) status.error = saver.Error();
    return status;
}

}  // namespace

Status Scene::SaveToMemory(std::vector<std::uint8_t>& out) const {
    OrnFileSaver saver;
    saver.OpenMemory();
    Status status = WriteScene(GetChannels(), engine_, saver);
    if (!status) {
        status.error = "memory: " + status.error;
        return status;
    }
    // Reached when writing succeeded, so after a failure the caller's vector still holds what it
    // held before.
    out.assign(saver.GetBuffer(), saver.GetBuffer() + saver.GetBufferSize());
    return status;
}

Status Scene::Save(const std::string& path) const {
    OrnFileSaver saver;
    if (!saver.OpenFile(path.c_str())) return Status::Failure(path + ": " + saver.Error());
    // Made after the file is open, so a failed open leaves the engine's scene file as it was;
    // otherwise it is put back when the function returns.
    SceneFileScope file(engine_, path);
    Status status = WriteScene(GetChannels(), engine_, saver);
    if (!status) status.error = path + ": " + status.error;
    else if (!saver.CloseFile()) status.error = saver.Error();
    return status;
}

// ---------------------------------------------------------------- loading

namespace {

// Reads the structure of a scene file without creating anything.
class SceneReader {
public:
    SceneReader(const std::uint8_t* data, std::uint32_t size, const std::string& source)
        : data_(data), source_(source) {
        in_.SetSourceName(source);
        in_.SetBuffer(data, size, false);
    }

    // Fills both lists or returns the first problem with its offset. The caller indexes arrays
    // with the parent and child numbers unchecked, so the range tests here must stay at least this
    // strict.
    Status Read(std::vector<ChannelEntry>& channels, std::vector<SlotEntry>& slots) {
        if (!Expect(kHeaderTag, "the scene header")) {
            if (in_.Ok()) return Fail(0, "not a Velmora scene file (no '" + std::string(kHeaderTag) + "' header)");
            return Status::Failure(in_.Error());
        }
        if (in_.IsMarker() || in_.GetSizeDataBlock() != kHeaderSize) return Fail(0, "scene header has the wrong size");
        std::uint8_t header[kHeaderSize];
        in_.CopyTagDataToPointer(header, kHeaderSize);
        const std::uint32_t version = GetU32(header);
        const std::uint32_t count = GetU32(header + 4);
        // Older versions from 1 up are accepted; 0 and versions newer than this build are refused.
        if (version == 0 || version > kSceneFormatVersion)
            return Fail(ORN_CHUNK_HEADER_SIZE, "scene format version " + std::to_string(version) +
                                                   " is not supported (this build reads version " +
                                                   std::to_string(kSceneFormatVersion) + ")");
        // Checks the count against the bytes left before memory is reserved: a damaged count could
        // otherwise ask for a huge allocation. It also keeps the count small enough for the signed
        // comparison with child indices further down.
        const std::uint32_t left = in_.GetSize() - in_.GetPosition();
        if (count > left / kMinChannelChunk)
            return Fail(ORN_CHUNK_HEADER_SIZE + 4, "the header announces " + std::to_string(count) +
                                                       " channels but only " + std::to_string(left) + " bytes follow");
        channels.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t at = in_.GetPosition();
            if (!Expect(kChannelTag, "channel " + std::to_string(i) + " of " + std::to_string(count)))
                return last_;
            const std::uint32_t size = in_.GetSizeDataBlock();
            if (in_.IsMarker() || size < kChannelPrefixSize)
                return Fail(at, "channel " + std::to_string(i) + ": its chunk is too short for its type GUIDs");
            const std::uint32_t offset = at + ORN_CHUNK_HEADER_SIZE;
            // The chunk holds the type GUID, the base type GUID 16 bytes on, and from byte 32 the
            // channel's own record. The size kept is that of the record alone, which may be zero.
            ChannelEntry entry;
            entry.type = GuidFromBytes(data_ + offset);
            entry.baseType = GuidFromBytes(data_ + offset + 16);
            entry.record = data_ + offset + kChannelPrefixSize;
            entry.size = size - kChannelPrefixSize;
            entry.offset = offset + kChannelPrefixSize;
            in_.CopyTagDataToPointer(nullptr, 0);  // consume the block
            channels.push_back(entry);
        }

        const std::uint32_t linksAt = in_.GetPosition();
        if (!Expect(kLinksTag, "the link table")) return last_;
        const std::uint32_t size = in_.GetSizeDataBlock();
        if (in_.IsMarker() || size % kSlotSize != 0)
            return Fail(linksAt, "the link table's size is not a multiple of " + std::to_string(kSlotSize));
        const std::uint8_t* table = data_ + linksAt + ORN_CHUNK_HEADER_SIZE;
        in_.CopyTagDataToPointer(nullptr, 0);
        slots.reserve(size / kSlotSize);
        std::uint32_t parent = 0, next = 0;
        for (std::uint32_t e = 0; e < size / kSlotSize; ++e) {
            const std::uint8_t* p = table + e * kSlotSize;
            SlotEntry slot{GetU32(p), GetU32(p + 4), static_cast<std::int32_t>(GetU32(p + 8)),
                           static_cast<std::int32_t>(GetU32(p + 12))};
            const std::uint32_t at = linksAt + ORN_CHUNK_HEADER_SIZE + e * kSlotSize;
            const std::string what = "link table entry " + std::to_string(e) + ": ";
            if (slot.parent >= count) return Fail(at, what + "parent index out of range");
            if (slot.child < -1 || slot.child >= static_cast<std::int32_t>(count))
                return Fail(at, what + "child index out of range");
            if (slot.link < -1) return Fail(at, what + "link index out of range");
            // Entries are grouped by rising parent, and positions restart at 0 for each. Parent
            // and position pairs (0,0), (0,1), (2,0) pass, with channel 1 having no slots; (0,0),
            // (0,2) fails because position 1 was expected.
            if (slot.parent != parent) {
                if (slot.parent < parent) return Fail(at, what + "entries out of order");
                parent = slot.parent;
                next = 0;
            }
            if (slot.position != next) return Fail(at, what + "expected flat position " + std::to_string(next));
            ++next;
            slots.push_back(slot);
        }

        if (!Expect(kEndTag, "the end marker")) return last_;
        if (!in_.IsMarker())
            return Fail(in_.GetPosition() - in_.GetSizeDataBlock() - ORN_CHUNK_HEADER_SIZE,
                        "the end marker carries data");
        if (!in_.AtEnd())
            return Fail(in_.GetPosition(), std::to_string(in_.GetSize() - in_.GetPosition()) +
                                               " bytes of unexpected data after the end of the scene");
        return {};
    }

private:
    // Consumes the chunk `tag`, or records why it is not there.
    bool Expect(const char* tag, const std::string& what) {
        // When the tag does not match there are three cases: the loader itself failed, another
        // chunk stands here, or the data has ended. Each leaves its own message in last_ for Read
        // to return.
        if (in_.GetInfoIfTag(tag)) return true;
        if (!in_.Ok()) {
            last_ = Status::Failure(in_.Error());
            return false;
        }
        const std::uint32_t at = in_.GetPosition();
        char found[4];
        if (in_.PeekTag(found))
            last_ = Fail(at, "expected " + what + " (chunk '" + tag + "'), found chunk '" +
                                 std::string(found, found + 4) + "'");
        else if (!in_.Ok()) last_ = Status::Failure(in_.Error());
        else last_ = Fail(at, "the file ends before " + what + " (chunk '" + tag + "')");
        return false;
    }
    Status Fail(std::uint32_t offset, const std::string& message) const {
        return Status::Failure(source_ + ": offset " + std::to_string(offset) + ": " + message);
    }

    OrnFileLoader in_;
    const std::uint8_t* data_;
    std::string source_;
    Status last_;
};

}  // namespace

Status Scene::Load(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    if (std::string error; !ReadWholeFile(path.c_str(), bytes, error)) return Status::Failure(path + ": " + error);
    // Set after the file has been read, so that the channels see the path while LoadFromMemory
    // creates them and runs their LoadChannel.
    SceneFileScope file(engine_, path);
    return LoadFromMemory(bytes.data(), bytes.size(), path);
}

Status Scene::LoadFromMemory(const void* data, std::size_t size, const std::string& sourceName) {
    if (!engine_) return Status::Failure(sourceName + ": no engine to create the channels");
    if (size >= ORN_MARKER_SIZE) return Status::Failure(sourceName + ": larger than 4 GiB");
    // A null pointer is read as an empty file, whatever size was given with it.
    if (!data) size = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(data);

    std::vector<ChannelEntry> entries;
    std::vector<SlotEntry> slots;
    SceneReader reader(bytes, static_cast<std::uint32_t>(size), sourceName);
    if (Status read = reader.Read(entries, slots); !read) return read;

    // The file is sound; from here on nothing fails, it can only warn.
    Status result;
    EngineBinding bind(engine_);
    // The new channels gather in a group of their own, and the scene keeps its present content
    // until the swap at the end.
    auto group = std::make_unique<Orn_ChannelGroup>(engine_);
    std::vector<Orn_Channel*> made;
    made.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ChannelEntry& entry = entries[i];
        const std::string where = sourceName + ": " + Describe(static_cast<int>(i), nullptr) + " (type " +
                                  FormatGuid(entry.type) + ", record at offset " + std::to_string(entry.offset) + ")";
        std::string why;
        Orn_Channel* channel = nullptr;
        // On failure the plug-in's error lands in why, which later becomes the placeholder's
        // reason and part of the warning.
        if (engine_->LoadPluginForType(entry.type, &why)) {
            channel = engine_->CreateChannelOfType(entry.type, 0, 0);
            if (!channel) why = "its type made no channel";
        }
        if (channel) {
            OrnFileLoader record;
            record.SetSourceName(where);
            record.SetBuffer(entry.record, entry.size, false);
            // Both are tested because LoadChannel may return true after a read beyond the record
            // has put the loader in error. The channel joins the group further down, so here it is
            // deleted directly.
            if (!channel->LoadChannel(record, group.get()) || !record.Ok()) {
                why = record.Ok() ? "its LoadChannel refused the record" : record.Error();
                delete channel;
                channel = nullptr;
            }
        }
        if (!channel) {
            // Copies the record bytes, because the entry points into the caller's data and the
            // placeholder lives on after the load.
            auto* unknown = new UnknownChannel(entry.type, entry.baseType,
                                               std::vector<std::uint8_t>(entry.record, entry.record + entry.size));
            unknown->engineInterface = engine_;
            unknown->SetReason(why);
            OrnFileLoader record;
            record.SetBuffer(entry.record, entry.size, false);
            unknown->LoadChannel(record, group.get());
            result.warnings.push_back(where + ": kept unchanged as a placeholder: " + why);
            channel = unknown;
        }
        group->AddChannel(channel);
        // Grows by one for each entry, placeholders included, so the indices in the link table
        // match this list.
        made.push_back(channel);
    }

    // Runs after all channels exist, since a slot may name a child that comes later in the file
    // than its parent.
    for (const SlotEntry& slot : slots) {
        Orn_Channel* parent = made[slot.parent];
        Orn_Channel* child = slot.child >= 0 ? made[static_cast<std::size_t>(slot.child)] : nullptr;
        if (child && parent->LinkWouldMakeCycle(child)) {
            // A hand-made or damaged file: the link that would close a cycle
            // (a channel linked to itself included) is not made, so that no
            // walk along the links can go round for ever.
            result.warnings.push_back(sourceName + ": " + Describe(static_cast<int>(slot.parent), parent) +
                                      ": the child at position " + std::to_string(slot.position) + ", " +
                                      Describe(slot.child, child) +
                                      ", would make a cycle of links; the position is left empty");
            child = nullptr;
        }
        if (auto* unknown = dynamic_cast<UnknownChannel*>(parent)) {
            // No position is passed: slots are added one after another, which works because the
            // reader has checked that positions run 0, 1, 2 without gaps.
            unknown->RestoreSlot(child, slot.link);
            continue;
        }
        const int position = static_cast<int>(slot.position);
        while (parent->GetChildCount() < position) AppendEmptySlot(parent, -1);
        // A placeholder never becomes the child of a live channel: the slot
        // is made empty and the placeholder is kept in it for saving only.
        auto* placeholder = dynamic_cast<UnknownChannel*>(child);
        // First makes the slot empty, then has the parent hold the placeholder there. If either
        // step fails, the warning below is given.
        if (placeholder && RestoreSlot(parent, position, slot.link, nullptr) &&
            channelInternal.HoldChild(parent, position, placeholder))
            continue;
        if (!placeholder && RestoreSlot(parent, position, slot.link, child)) continue;
        result.warnings.push_back(sourceName + ": " + Describe(static_cast<int>(slot.parent), parent) +
                                  ": could not restore the child at position " + std::to_string(position) + " (link " +
                                  std::to_string(slot.link) + ")" +
                                  (child ? ", " + Describe(slot.child, child) : std::string()) +
                                  "; the position is left empty");
        // If the failed attempt added no slot, an empty one is appended, under its own link when
        // that works and under none otherwise. Without it the parent's later children would have
        // no matching positions.
        if (parent->GetChildCount() == position && !AppendEmptySlot(parent, slot.link)) AppendEmptySlot(parent, -1);
    }

    // Waits until the links are restored, so a channel can rely on its children here. The channels
    // run in file order, before the scene itself shows them.
    for (Orn_Channel* channel : made) channel->DoDependencyInit();

    // The old channels are destroyed after the new ones are complete and while the engine is still
    // bound.
    group_.swap(group);
    group.reset();  // the previous content
    return result;
}

}  // namespace velmora
