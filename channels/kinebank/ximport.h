// Reading X files through the engine's X-file import channel, as the file
// motion sets and the reference set do it. Built as the static library
// kinebank-ximport, which the plug-in and the tool's `bank` link; not
// installed with the plug-in's headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/channel/channel.h"
#include "host/engine/engine.h"
#include "host/ximport/source.h"

namespace velmora::ximport {
struct RetargetTarget;
}
namespace dx8 {
struct CompressionResult;
}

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
    // Reads `path` into the group (its motion retargeted onto `onto` when
    // given); false when the import fails or the group stays empty.
    bool Import(const velmora::ximport::MotionSource& source, const velmora::ximport::RetargetTarget* onto = nullptr);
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
// The same for a path already split: the time of its file.
bool ReadFileTime(const velmora::ximport::MotionSource& source, std::uint32_t& low, std::uint32_t& high);

// The name of a motion imported from `path`: its first 259 characters
// completed to an absolute path when that fits, else those characters as
// they are. `out` has ORN_MAX_PATH characters.
void NameFromPath(const char* path, char (&out)[ORN_MAX_PATH]);

// Paths of other files the library keeps (a file motion's, its bone map's)
// are as given in memory (absolute when the tool gives them), and relative to
// the scene's folder in a scene file, so that a library copied or committed
// elsewhere with its files reads the copies. A path in a record read without
// a scene file, or from a scene that stored it absolute, stays as it is.
//
// The absolute folder of the scene file `engine` loads or saves
// (EngineInterface::GetSceneFile), with the file's own symbolic links
// followed: the folder of the file the save writes. Empty when none.
std::string SceneFolder(EngineInterface* engine);
// `path` as a scene in `folder` stores it: relative to the folder, unless the
// two share no more than the root (then absolute: a file in no tree of the
// scene's, such as one under /tmp, does not move with it). Unchanged for an
// empty path or folder.
std::string StoredPath(const std::string& path, const std::string& folder);
// The path a scene in `folder` means by `stored`: a relative one taken
// against the folder, anything else as it is.
std::string ResolvedPath(const std::string& stored, const std::string& folder);

// A file motion's path block holds the path and its NUL (the size the path
// size chunk gives), then the tails of what the motion keeps besides, each
// starting with its 4-byte magic, in this order when both are there:
//   "VRTG"   a retargeted motion's settings (SaveRetargeting)
//   "VCMP"   a compressed motion's tolerance (SaveCompression)
// A reader that knows only the path cuts the block to the path's size and
// stops before them; one that knows the first tail alone reads it and stops
// before the second. Whatever follows the tails a reader knows is ignored
// (a later tail). A tail that does not parse ends the walk: the tails carry
// no size, so nothing after it can be found.
//
// What a retargeted file motion keeps to redo its conversion:
//   4 bytes  "VRTG"
//   u32      version (1)
//   string   the bone map file (u32 size, bytes; empty: automatic)
//   u32      frame count, then per frame: string name, u8 named (0 or 1),
//            i32 parent, 16 f32 rest matrix (row by row)
// Load answers false, and leaves `onto` alone, for anything else. Without
// `used` the tail must end the data; with it, bytes may follow, and `*used`
// is set to the tail's size on success. `boneMap`, when given, is written
// instead of onto.boneMap (its path as the scene stores it).
void SaveRetargeting(const velmora::ximport::RetargetTarget& onto, std::vector<std::uint8_t>& out,
                     const std::string* boneMap = nullptr);
bool LoadRetargeting(const std::uint8_t* data, std::size_t size, velmora::ximport::RetargetTarget& onto,
                     std::size_t* used = nullptr);

// A file motion kept compressed within a tolerance (host/dx8/compress.h),
// with what its compression found. Lengths are in the motion's own units;
// `unit` is the unit the user gave the tolerance in and `unitLength` its
// length in the motion's units, so that reports speak the user's unit.
struct MotionCompression {
    double tolerance = 0.0;
    double pointDistance = 0.0;
    std::string unit;
    double unitLength = 1.0;
    // False: the tolerance is asked for and the motion not compressed yet (a
    // request loaded into a motion compresses it), or its compression found
    // nothing to do (`problem` then says why).
    bool done = false;
    std::string problem;
    std::uint64_t bones = 0, frames = 0, keysBefore = 0, keysAfter = 0, bytesBefore = 0, bytesAfter = 0;
    double maxError = 0.0, p99Error = 0.0;
};

// Where a compressed motion's record keeps it: a tail of the path block,
// after the path and the retargeting's tail when there is one (above):
//   4 bytes  "VCMP"
//   u32      version (1)
//   f64      tolerance, f64 point distance (the motion's units)
//   string   unit, f64 its length in the motion's units
//   u8       done (0 or 1), string problem
//   6 u64    bones, frames, keys before, keys after, bytes before, after
//   f64      largest error, f64 99th-percentile error (the motion's units)
// Load answers false, and leaves `out` alone, for anything else (a tolerance
// that is not a finite positive number included); `used` as for
// LoadRetargeting.
void SaveCompression(const MotionCompression& compression, std::vector<std::uint8_t>& out);
// Takes what a compression found into `out` (its figures, whether it was done and why not).
void KeepResult(const dx8::CompressionResult& result, MotionCompression& out);
bool LoadCompression(const std::uint8_t* data, std::size_t size, MotionCompression& out,
                     std::size_t* used = nullptr);

// What the walk over a path block's tails found.
struct PathTails {
    bool retargeted = false;  // a retargeting was read (into `onto`, when given)
    bool compressed = false;  // a tolerance was read (into `compression`, when given)
    // Where the compression's tail starts, or would be put: the end of the
    // path and of the retargeting read (the path's size when the block is
    // shorter than the path).
    std::size_t compressionAt = 0;
};
// Walks the tails of a path block of `size` bytes whose path takes
// `pathSize` of them (the path size chunk's value): the retargeting when its
// magic comes first, then the tolerance when its magic comes next. Each tail
// read fills its out-parameter when that is given; the others are left alone.
PathTails LoadPathTails(const std::uint8_t* block, std::size_t size, std::size_t pathSize,
                        velmora::ximport::RetargetTarget* onto, MotionCompression* compression);

}  // namespace kinebank
