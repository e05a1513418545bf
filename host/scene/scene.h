// Scenes: a set of channels with their links, saved to and loaded from one
// scene file.
//
// File layout (a chunk stream, host/stream/stream.h):
//
//   "VSCN"  8-byte block: format version (u32), channel count n (u32)
//   "SCCH"  n times, one block per channel: type GUID (16 bytes), base type
//           GUID (16 bytes), then the channel's own record (what its
//           SaveChannel wrote). The block's size delimits the record, so a
//           record its channel cannot read never derails the rest.
//   "SCLK"  one block: the child slots of every channel, 16 bytes each:
//           parent index (u32), flat position (u32), link index (i32, -1 for
//           none), child index (i32, -1 for an empty slot); sorted by parent,
//           then by flat position, every position of each parent present.
//   "SEND"  marker; the file ends right after it.
//
// All integers are little-endian; GUIDs use their in-memory layout.
//
// Loading creates every channel through the engine's registry (loading
// plug-ins on demand), in file order, and calls each one's
// `LoadChannel(loader, group)` with a loader over its record alone and the
// scene's group. Links are restored afterwards, slot by slot in flat order,
// so every child comes back at the flat position and link it had, and empty
// slots stay empty (indices that channels stored keep their meaning). The
// links come after the records because a record may decide which links its
// channel declares. Finally every channel gets `DoDependencyInit()`, in file
// order, as the point where a channel may look at its linked children.
//
// A link that would make a cycle in the channel graph (a channel linked to
// itself, or to a channel above it) is not made: its position is left empty,
// with a warning, and the rest of the scene loads.
//
// A channel of an unknown type, or one whose `LoadChannel` fails, becomes an
// `UnknownChannel` holding its GUIDs, record bytes and slots; loading reports
// it as a warning, and saving writes it back byte for byte. The placeholder
// answers with its own type, never the one it stands in for; a slot of a live
// channel that the file filled with it stays empty for live code and keeps
// the link for saving only, until live code links something there.
//
// A file that cannot be opened or read fails with the system's reason.
//
// While Load and Save run, the engine names the scene file
// (EngineInterface::GetSceneFile), so that channels keep the paths of other
// files relative to the scene's folder; LoadFromMemory and SaveToMemory leave
// it as the host set it (empty unless it names one).
//
// A file that cannot be read (truncated, corrupted, not a scene) fails the
// whole load with an error naming the file and the byte offset; the scene is
// then unchanged. Saving to a file is atomic: a failed save leaves the old
// file as it was (see OrnFileSaver::OpenFile for permissions and links).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/channel/channel.h"
#include "host/engine/engine.h"
#include "host/status.h"

namespace velmora {

inline constexpr std::uint32_t kSceneFormatVersion = 1;

class VELMORA_API Scene {
public:
    // A scene's channels are created through, and bound to, `engine`.
    explicit Scene(EngineInterface* engine = EngineInterface::Current());
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    EngineInterface* GetEngine() const { return engine_; }
    // The group that owns the scene's channels (passed to LoadChannel).
    Orn_ChannelGroup& GetGroup() { return *group_; }

    // The scene's channels in order (destroyed channels are skipped).
    int GetChannelCount() const;
    Orn_Channel* GetChannel(int i) const;
    int IndexOf(const Orn_Channel* channel) const;
    std::vector<Orn_Channel*> GetChannels() const;

    // A new channel of a known type, added to the scene; null for an unknown type.
    Orn_Channel* CreateChannel(const GUID& type);
    // Takes ownership of `channel`; returns its index, -1 for null.
    int AddChannel(Orn_Channel* channel);
    // Destroys a channel of the scene; false when it is not in the scene.
    bool RemoveChannel(Orn_Channel* channel);
    // Destroys every channel.
    void Clear();

    // A failure is "<file>: offset <n>: <problem>" for a load, "<file>:
    // <problem>" for a save; the warnings are the unknown types kept as
    // placeholders and the links that were refused or not saved.
    Status Save(const std::string& path) const;
    Status SaveToMemory(std::vector<std::uint8_t>& out) const;
    // Replaces the scene's content on success; leaves it unchanged on failure.
    Status Load(const std::string& path);
    Status LoadFromMemory(const void* data, std::size_t size, const std::string& sourceName = "memory");

private:
    EngineInterface* engine_;
    std::unique_ptr<Orn_ChannelGroup> group_;
};

}  // namespace velmora
