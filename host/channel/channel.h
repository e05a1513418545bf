// The channel framework: every object of a scene is a channel, a typed node
// with named child links.
//
// Child model. A channel has one flat list of children, addressed by index
// (`GetChild(i)`, which may be null for an empty position). Its child links
// are declared by `ChildCreation` records. A link with a fixed child position
// n holds the child at flat position n; an open link (child position -1) holds
// any number of children, in the order they were linked, reached with
// `GetChildFromLinkPosition(link, k)` for the k-th child of that link.
// A channel may be linked at a link only when its type, or one of its
// ancestors through the base type GUIDs known to the engine, is the link's
// accepted type.
//
// Children are not owned. A destroyed child disappears from its parents (its
// position becomes empty), and a destroyed parent forgets its children.
// Every linked child belongs to a link that accepts its type.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/channel/guid.h"
#include "host/export.h"

class OrnFileSaver;
class OrnFileLoader;
class Orn_ChannelGroup;
class EngineInterface;
class Orn_Channel;

inline constexpr int ORN_CHANNEL_TYPE_NAME_SIZE = 80;
inline constexpr int ORN_LINK_NAME_SIZE = 100;

// The record that describes a channel type.
struct VELMORA_API ChannelType {
    char name[ORN_CHANNEL_TYPE_NAME_SIZE];
    GUID typeGUID;
    GUID baseTypeGUID;
    int flags;  // plug-ins set it to 0

    ChannelType();
    // Bounded copy; the name is always terminated.
    void SetName(const char* text);
};

// Describes one child link of a channel. By value; a plug-in fills a default
// record and hands it to `SetChildCreateType`.
struct VELMORA_API ChildCreation {
    ChannelType channelType;  // the accepted type; both GUIDs default to 16 bytes of 0x11
    int childPosition;        // -1: any number of children; n: the child at position n
    bool required;            // editor hint: the link should be filled (no effect on linking)
    bool hidden;              // editor hint: the link is not shown (no effect on linking)
    char linkName[ORN_LINK_NAME_SIZE];

    ChildCreation();
    void SetLinkName(const char* text);
};

// The root of everything a plug-in hands to the host.
class VELMORA_API DllInterface {
public:
    DllInterface() = default;

protected:
    ~DllInterface() = default;
};

class VELMORA_API Orn_Channel : public DllInterface {
public:
    // Takes its engine from the current engine binding (EngineInterface::Current()).
    Orn_Channel();
    // Copies name, type record, engine and link declarations; not the children
    // (links are part of the scene, not of the channel's value).
    Orn_Channel(const Orn_Channel& other);
    // The same, except that a channel the engine owns keeps its engine.
    Orn_Channel& operator=(const Orn_Channel& other);

    // The host's virtual operations, in this order.
    virtual ~Orn_Channel();
    virtual int CallChannel(int message, void* data);  // 0: not handled
    virtual void OneTimeInitialize();                  // nothing
    virtual int DoEvent(int event, void* data);        // 0: not handled
    virtual ChannelType* GetChannelType();             // the record set at creation
    virtual bool SaveChannel(OrnFileSaver& saver);     // the base channel record
    virtual bool LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group);
    virtual void SetChannelInterfaceType(ChannelType* type);       // copies the record
    virtual Orn_Channel* GetChannelFromChannel(const GUID& type);  // this when of that type, else null
    virtual std::uint32_t GetTimeStamp();
    virtual void SetTimeStamp(std::uint32_t stamp);
    virtual void DoDependencyInit();                   // nothing
    virtual void CheckIndexNrRemoval(int index);       // nothing
    virtual Orn_Channel* GetInternalChild(int index);  // null: no internal children

    void SetChannelName(const char* name);
    const char* GetChannelName() const { return name_.c_str(); }

    // Link declarations. A record set at an index at or beyond the announced
    // count still creates that link.
    void SetChildCreationCount(int count);
    int GetChildCreationCount() const { return static_cast<int>(links_.size()); }
    void SetChildCreateType(const ChildCreation& record, int index);
    const ChildCreation* GetChildCreateType(int index) const;

    Orn_Channel* GetChild(int i) const;
    int GetChildCount() const { return static_cast<int>(children_.size()); }
    // The link a flat child position belongs to, -1 when none.
    int GetChildLink(int i) const;
    Orn_Channel* GetChildFromLinkPosition(int link, int position) const;
    // Links `child` at `link`. At a fixed link the child takes the link's
    // position; at an open link position -1 appends (past the positions that
    // fixed links hold) and position k replaces the k-th child of that link.
    // A null child empties the addressed position. link -1 (any position)
    // links the child at the first link, in declaration order, that accepts
    // its type and has room: an open link, or a fixed link whose position is
    // empty. False, and nothing changed, for an unknown link, a child whose
    // type the link does not accept, an append that no link takes, or a link
    // that would make a cycle (the child, or a channel below it, is this
    // channel); a refused cycle is reported as a warning through the engine.
    bool SetChild(Orn_Channel* child, int link, int position);
    // Whether linking `child` below this channel would make a cycle in the
    // channel graph: true when this channel is `child` or is reached from it
    // through child links.
    bool LinkWouldMakeCycle(const Orn_Channel* child) const;
    // Removes every link to `child`; its positions become empty.
    void RemoveChild(Orn_Channel* child);
    // Whether `child`'s type may be linked at `link`.
    bool LinkAccepts(int link, Orn_Channel* child);

    // True on the first call in each rendered frame.
    bool CheckRenderCount();

    EngineInterface* engineInterface;

private:
    friend class ChannelInternal;
    friend class EngineInterface;
    friend class Orn_ChannelGroup;
    struct ChildSlot {
        Orn_Channel* channel = nullptr;
        int link = -1;
        // A placeholder the scene file linked here: kept for saving, never
        // seen as the child (the slot is empty for live code).
        Orn_Channel* held = nullptr;
    };
    void DetachAll();
    // The link an append (link -1) of `child` goes to, -1 when none takes it.
    int LinkForAppend(Orn_Channel* child);
    // True, after a warning through the engine, when linking `child` at
    // `link` would make a cycle.
    bool RefuseCycle(const Orn_Channel* child, int link) const;
    void AddParent(Orn_Channel* parent);
    void RemoveParent(Orn_Channel* parent);

    ChannelType type_;
    std::string name_;
    std::vector<ChildCreation> links_;
    std::vector<ChildSlot> children_;
    std::vector<Orn_Channel*> parents_;  // one entry per link held
    std::uint32_t timeStamp_ = 0;
    std::uint64_t lastRenderCount_ = 0;
    bool ignoreTreeCount_ = false;
    bool ownedByEngine_ = false;
    bool sharedByEngine_ = false;        // the engine's shared channel of its type and name
    Orn_ChannelGroup* group_ = nullptr;  // the group that owns this channel, if any
};

// A list of pointers that never deletes its items.
template <class T = void>
class Orn_List {
public:
    int GetItemCount() const { return static_cast<int>(items_.size()); }
    // Null outside the list.
    T* GetItem(int i) const { return i >= 0 && i < GetItemCount() ? items_[static_cast<std::size_t>(i)] : nullptr; }
    // Appends, a null item included; returns its index.
    int AddItem(T* item) {
        items_.push_back(item);
        return GetItemCount() - 1;
    }
    // Stores in the first null entry, else appends; returns the index.
    int AddItemOrNULL(T* item) {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (items_[i] == nullptr) {
                items_[i] = item;
                return static_cast<int>(i);
            }
        return AddItem(item);
    }
    // False outside the list.
    bool SetItem(T* item, int i) {
        if (i < 0 || i >= GetItemCount()) return false;
        items_[static_cast<std::size_t>(i)] = item;
        return true;
    }
    // Later items move down one index.
    void RemoveItem(int i) {
        if (i >= 0 && i < GetItemCount()) items_.erase(items_.begin() + i);
    }
    void ClearItems() { items_.clear(); }

private:
    std::vector<T*> items_;
};

// Engine-side flags of a channel.
class VELMORA_API ChannelInternal {
public:
    // Appends an empty child slot that belongs to no link (scene loading
    // keeps the flat positions of a file that holds such slots).
    void AppendUnlinkedSlot(Orn_Channel* channel);
    // Keeps `child` in the empty slot at `position` of `parent` without
    // linking it: GetChild and GetChildFromLinkPosition still answer null,
    // but the scene saves the link. Scene loading does this for placeholders,
    // which must never pass for the type a link expects. Linking anything at
    // that position, or destroying either channel, drops it. False when the
    // slot does not exist or is not empty.
    bool HoldChild(Orn_Channel* parent, int position, Orn_Channel* child);
    Orn_Channel* GetHeldChild(const Orn_Channel* parent, int position) const;
    // A marked channel is not counted in the engine's channel tree.
    void SetIgnoreTreeCount(Orn_Channel* channel, bool ignore);
    bool GetIgnoreTreeCount(const Orn_Channel* channel) const;
};
extern VELMORA_API ChannelInternal channelInternal;

namespace velmora {
// A count of the edits made on this thread to what channels answer: links,
// keys, masks, groups, motions, instructions. Readers that keep results
// between calls (the blender's pose of a frame) compare it to the count they
// saw and evaluate again when it moved. Each thread counts its own: a channel
// is used by one thread, its engine's.
VELMORA_API std::uint64_t ChannelEditCount();
VELMORA_API void NoteChannelEdit();
}  // namespace velmora

inline constexpr std::size_t ORN_MAX_PATH = 260;

class VELMORA_API Orn_String {
public:
    // Completes the path in `buffer` in place to an absolute, normalised path
    // ("." and ".." resolved, repeated separators folded; links are not
    // followed). Never writes past `capacity` bytes. False, and the buffer
    // unchanged, when the text is not terminated within `capacity`, is empty,
    // or the result would not fit.
    static bool MakeFULLName(char* buffer, std::size_t capacity = ORN_MAX_PATH);
};
