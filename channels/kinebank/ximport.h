// Reading X files through the engine's X-file import channel, as the file
// motion sets and the reference set do it. Built as the static library
// kinebank-ximport, which the plug-in and the tool's `bank` link; not
// installed with the plug-in's headers.
#pragma once

#include <cstdint>
#include <memory>

#include "host/channel/channel.h"
#include "host/engine/engine.h"

namespace kinebank {

// One import of an X file: the engine's import channel and the local group
// it fills. Both are destroyed with this object, on every path; the group
// takes the imported channels with it.
class XFileImport {
public:
    explicit XFileImport(EngineInterface* engine);
    ~XFileImport();
    XFileImport(const XFileImport&) = delete;
    XFileImport& operator=(const XFileImport&) = delete;

    // False when the engine has no import channel type.
    bool HasImporter() const { return importer_ != nullptr; }
    // Reads `path` into the group; false when the import fails or the group
    // stays empty.
    bool Import(const char* path);
    // The first channel of the group whose type record has `type` as its own
    // type GUID (`byBase` false) or as its base type GUID (`byBase` true).
    Orn_Channel* Find(const GUID& type, bool byBase) const;
    // The animation sets (X) or animations (glTF) the file held: the group's
    // interpolate sets, less the one of its skinned character.
    int AnimationCount() const;

private:
    Orn_Channel* importer_;
    Orn_ChannelGroup group_;
};

// Copies `from` into `to` through memory: `from`'s record is saved, then
// loaded into `to` with a heap group bound to `engine` as load context.
// `saver` must be open on memory; it is closed and opened again afterwards.
void CopyThroughMemory(Orn_Channel* from, Orn_Channel* to, OrnFileSaver& saver, EngineInterface* engine);

// A new channel of `type` made by `engine` (owned by it), or null.
template <class T>
T* CreateChannel(EngineInterface* engine, const GUID& type) {
    return engine ? static_cast<T*>(engine->CreateChannelOfType(type, 0, 0)) : nullptr;
}

// The last-write time of `path` as a count of 100 ns intervals since
// 1601-01-01 (UTC), from its modification time. False, and nothing set,
// when the file cannot be opened for reading or is no regular file. A path
// that chooses an animation ("FILE#NAME") gives the time of FILE.
bool ReadFileTime(const char* path, std::uint32_t& low, std::uint32_t& high);

// The name of a motion imported from `path`: its first 259 characters
// completed to an absolute path when that fits, else those characters as
// they are. `out` has ORN_MAX_PATH characters.
void NameFromPath(const char* path, char (&out)[ORN_MAX_PATH]);

}  // namespace kinebank
