/*
 * Imports X files into engine channels and reads and writes what a file motion keeps about its
 * source: its name, file time, scene-relative path, and the two tails behind that path. An
 * XFileImport must run Import before Find and AnimationCount have anything to look at, since both
 * only scan the group that Import fills. SceneFolder supplies the folder that StoredPath writes
 * against and ResolvedPath reads against. The two Save functions append to the caller's bytes,
 * while their Load partners parse into a local value and move it out only once the whole tail has
 * passed. LoadPathTails chains those loads, using the byte count of the first to find where the
 * second begins.
 */
#include "channels/kinebank/ximport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include "host/dx8/compress.h"
#include "host/dx8/dx8.h"
#include "host/stream/record.h"
#include "host/stream/stream.h"
#include "host/ximport/import_channel.h"
#include "host/ximport/source.h"

namespace kinebank {

XFileImport::XFileImport(EngineInterface* engine)
    : importer_(CreateChannel<Orn_Channel>(engine, dx8::kXFileImportType)) {}

// The body runs before the members are destroyed, so the importer goes first and the group with
// the imported channels after it. With no importer the delete does nothing.
XFileImport::~XFileImport() { delete importer_; }

bool XFileImport::Import(const velmora::ximport::MotionSource& source, const velmora::ximport::RetargetTarget* onto) {
    if (!importer_) return false;
    // Reached through its virtual operations only: the plug-in does not link
    // the import library.
    auto* importer = static_cast<Zyn_XFileImportChannel*>(importer_);
    const int imported =
        onto ? importer->ImportSourceOnto(source, *onto, &group_) : importer->ImportSource(source, &group_);
    // Success reported by the importer is not enough: a file that yields no channels also counts
    // as a failed import.
    return imported != 0 && group_.GetChannelCount() > 0;
}

// Goes through the group in order and compares GUIDs byte by byte; channels that are null or have
// no type record are passed over. The result still belongs to the group, so it must not be used
// after this object is gone.
Orn_Channel* XFileImport::Find(const GUID& type, bool byBase) const {
    for (int i = 0; i < group_.GetChannelCount(); ++i) {
        Orn_Channel* channel = group_.GetChannel(i);
        if (!channel) continue;
        const ChannelType* record = channel->GetChannelType();
        if (!record) continue;
        const GUID& candidate = byBase ? record->baseTypeGUID : record->typeGUID;
        if (std::memcmp(&candidate, &type, sizeof(GUID)) == 0) return channel;
    }
    return nullptr;
}

int XFileImport::AnimationCount() const {
    int sets = 0;
    bool character = false;
    for (int i = 0; i < group_.GetChannelCount(); ++i) {
        Orn_Channel* channel = group_.GetChannel(i);
        const ChannelType* record = channel ? channel->GetChannelType() : nullptr;
        if (!record) continue;
        // The comparison adds 0 or 1. Sets are matched by base type, the character below by its
        // own type.
        sets += std::memcmp(&record->baseTypeGUID, &dx8::kMatrixInterpolateSetType, sizeof(GUID)) == 0;
        character = character || std::memcmp(&record->typeGUID, &dx8::kSkinnedCharacterType, sizeof(GUID)) == 0;
    }
    // The character's own set sits in the group beside the animations' sets. A group with a
    // character and four sets therefore gives 3, and one with four sets and no character gives 4.
    return character ? sets - 1 : sets;
}

void CopyThroughMemory(Orn_Channel* from, Orn_Channel* to, OrnFileSaver& saver, EngineInterface* engine) {
    from->SaveChannel(saver);
    OrnFileLoader loader;
    loader.SetBuffer(saver.GetBuffer(), saver.GetBufferSize(), false);
    auto context = std::make_unique<Orn_ChannelGroup>(engine);
    to->LoadChannel(loader, context.get());
    // The loader works on the saver's buffer, so the saver is closed only after the load. Opening
    // it again lets a caller make several copies in a row with one saver, as
    // CreateReferenceSetFromXFile does.
    saver.CloseMemory();
    saver.OpenMemory();
}

bool ReadFileTime(const char* path, std::uint32_t& low, std::uint32_t& high) {
    return path && ReadFileTime(velmora::ximport::MotionSource::Parse(path), low, high);
}

bool ReadFileTime(const velmora::ximport::MotionSource& source, std::uint32_t& low, std::uint32_t& high) {
    const std::string& file = source.file;
    // Opened like a reader would; O_NONBLOCK so that a FIFO never waits.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    // The type and time are taken from the open descriptor, not from the path again, so they
    // belong to the very file that was opened even if the path is replaced meanwhile.
    const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!ok) return false;
    // 100 ns intervals between 1601-01-01 and 1970-01-01 are 11644473600 s.
    constexpr std::int64_t kEpochShift = 11644473600;
    constexpr std::uint64_t kPerSecond = 10000000;
    const std::int64_t seconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    // Times before 1601 count as 0, times past the 64-bit range as its end.
    std::uint64_t time = 0;
    if (seconds >= -kEpochShift) {
        // Both terms are cast before the addition. For a time before 1970 the first one wraps and
        // the sum wraps back: -1 gives 11644473599.
        const std::uint64_t since1601 = static_cast<std::uint64_t>(seconds) + static_cast<std::uint64_t>(kEpochShift);
        // One whole second is taken off the limit to leave room for the nanosecond part, at most
        // 9999999 intervals. A time of exactly 1970-01-01 gives 11644473600 * 10000000 =
        // 116444736000000000, so high is 0x019DB1DE and low is 0xD53E8000.
        time = since1601 > (UINT64_MAX - kPerSecond) / kPerSecond
                   ? UINT64_MAX
                   : since1601 * kPerSecond + static_cast<std::uint64_t>(info.st_mtim.tv_nsec) / 100;
    }
    low = static_cast<std::uint32_t>(time);
    high = static_cast<std::uint32_t>(time >> 32);
    return true;
}

void NameFromPath(const char* path, char (&out)[ORN_MAX_PATH]) {
    // Looks at no more characters than fit beside the terminator. A null path counts as empty, and
    // the copy below is then skipped.
    const std::size_t n = path ? strnlen(path, sizeof out - 1) : 0;
    if (n) std::memcpy(out, path, n);
    out[n] = '\0';
    Orn_String::MakeFULLName(out, sizeof out);
}

std::string SceneFolder(EngineInterface* engine) {
    namespace fs = std::filesystem;
    if (!engine || engine->GetSceneFile().empty()) return {};
    std::error_code error;
    fs::path file = fs::absolute(engine->GetSceneFile(), error);
    if (error) return {};
    // A link to a scene elsewhere: the save writes the file it leads to, so
    // paths are kept relative to that file's folder.
    for (int depth = 0; depth < 40 && fs::is_symlink(file, error); ++depth) {
        // A relative target is taken against the folder of the link itself: /a/s pointing to
        // ../b/t becomes /a/../b/t, which normalizes to /b/t and gives the folder /b. The limit of
        // 40 steps ends a circle of links.
        const fs::path target = fs::read_symlink(file, error);
        if (error) break;
        file = target.is_absolute() ? target : file.parent_path() / target;
    }
    return file.lexically_normal().parent_path().string();
}

std::string StoredPath(const std::string& path, const std::string& folder) {
    namespace fs = std::filesystem;
    if (path.empty() || folder.empty()) return path;
    std::error_code error;
    // A relative path is first completed from the current working directory. Normalizing removes
    // "." and ".." so that the element-by-element comparison below is meaningful.
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    if (error) return path;
    const fs::path base(folder);
    // The root and at least one folder in common.
    int shared = 0;
    for (auto a = absolute.begin(), b = base.begin(); a != absolute.end() && b != base.end() && *a == *b && shared < 2;
         ++a, ++b)
        ++shared;
    // The root is the first element of an absolute path. With the folder /work/show/scenes,
    // /work/show/motions/walk.x shares "/" and "work" and is stored as ../motions/walk.x, while
    // /tmp/walk.x shares only "/" and stays absolute.
    if (shared < 2) return absolute.string();
    const fs::path relative = absolute.lexically_relative(base);
    return relative.empty() ? absolute.string() : relative.string();
}

std::string ResolvedPath(const std::string& stored, const std::string& folder) {
    if (stored.empty() || folder.empty() || stored.front() == '/') return stored;
    // Undoes StoredPath: /work/show/scenes with ../motions/walk.x gives /work/show/motions/walk.x.
    return (std::filesystem::path(folder) / stored).lexically_normal().string();
}

namespace {
constexpr char kRetargetMagic[4] = {'V', 'R', 'T', 'G'};
// LoadRetargeting accepts exactly this number, so a change to the layout needs a new one.
constexpr std::uint32_t kRetargetVersion = 1;
}  // namespace

void SaveRetargeting(const velmora::ximport::RetargetTarget& onto, std::vector<std::uint8_t>& out,
                     const std::string* boneMap) {
    // Built in a block of its own and then appended, so whatever `out` already holds, such as the
    // path, stays in front. The order and widths of the fields must match LoadRetargeting, because
    // nothing in the data marks a field.
    velmora::BlockWriter block;
    block.PutBytes(kRetargetMagic, sizeof kRetargetMagic);
    block.Put(kRetargetVersion);
    block.PutString(boneMap ? *boneMap : onto.boneMap);
    block.PutCount(onto.skeleton.size());
    for (const dx8::MatrixTrack& frame : onto.skeleton) {
        block.PutString(frame.name);
        block.Put(static_cast<std::uint8_t>(frame.hasName ? 1 : 0));
        block.Put(static_cast<std::int32_t>(frame.parent));
        block.PutBytes(&frame.rest.m[0][0], 16 * sizeof(float));
    }
    const std::vector<std::uint8_t>& bytes = block.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

bool LoadRetargeting(const std::uint8_t* data, std::size_t size, velmora::ximport::RetargetTarget& onto,
                     std::size_t* used) {
    velmora::BlockReader in(data, size);
    char magic[4] = {};
    std::uint32_t version = 0, count = 0;
    velmora::ximport::RetargetTarget read;
    if (!in.GetBytes(magic, sizeof magic) || std::memcmp(magic, kRetargetMagic, sizeof magic) != 0) return false;
    if (!in.Get(version) || version != kRetargetVersion || !in.GetString(read.boneMap)) return false;
    // A frame takes at least its name's size, the flag, the parent and the matrix.
    if (!in.GetCount(count, 4 + 1 + 4 + 16 * sizeof(float))) return false;
    // The count comes from the data and sizes this allocation, which is why the least size of a
    // frame, 4 + 1 + 4 + 64 = 73 bytes, is passed along when it is read.
    read.skeleton.resize(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        dx8::MatrixTrack& frame = read.skeleton[i];
        // A frame may only name an earlier one: frame 3 keeps a parent of 0 to 2, and any other
        // value becomes -1. Parent indices thus always fall, and a walk up the skeleton must end.
        std::int32_t parent = -1;
        if (!in.GetString(frame.name) || !in.GetBool(frame.hasName) || !in.Get(parent) ||
            !in.GetBytes(&frame.rest.m[0][0], 16 * sizeof(float)))
            return false;
        // Parents come first: anything else names no frame.
        frame.parent = parent >= 0 && static_cast<std::uint32_t>(parent) < i ? parent : -1;
    }
    if (used ? !in.Ok() : !in.Done()) return false;
    onto = std::move(read);
    // What was consumed, which LoadPathTails adds to its position to reach the next tail.
    if (used) *used = size - in.Left();
    return true;
}

namespace {
constexpr char kCompressionMagic[4] = {'V', 'C', 'M', 'P'};
constexpr std::uint32_t kCompressionVersion = 1;
}  // namespace

void SaveCompression(const MotionCompression& compression, std::vector<std::uint8_t>& out) {
    velmora::BlockWriter block;
    block.PutBytes(kCompressionMagic, sizeof kCompressionMagic);
    block.Put(kCompressionVersion);
    block.Put(compression.tolerance);
    block.Put(compression.pointDistance);
    block.PutString(compression.unit);
    block.Put(compression.unitLength);
    block.Put(static_cast<std::uint8_t>(compression.done ? 1 : 0));
    block.PutString(compression.problem);
    // These six go out in the same order as the pointer array in LoadCompression takes them in;
    // change both together.
    for (std::uint64_t count : {compression.bones, compression.frames, compression.keysBefore, compression.keysAfter,
                                compression.bytesBefore, compression.bytesAfter})
        block.Put(count);
    block.Put(compression.maxError);
    block.Put(compression.p99Error);
    const std::vector<std::uint8_t>& bytes = block.Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Overwrites only the findings. The tolerance, point distance and unit fields, which make up the
// request, stay as they were.
void KeepResult(const dx8::CompressionResult& result, MotionCompression& out) {
    out.done = result.compressed;
    out.problem = result.problem;
    out.bones = result.bones;
    out.frames = result.frames;
    out.keysBefore = result.keysBefore;
    out.keysAfter = result.keysAfter;
    out.bytesBefore = result.bytesBefore;
    out.bytesAfter = result.bytesAfter;
    out.maxError = result.maxError;
    out.p99Error = result.p99Error;
}

bool LoadCompression(const std::uint8_t* data, std::size_t size, MotionCompression& out, std::size_t* used) {
    velmora::BlockReader in(data, size);
    char magic[4] = {};
    std::uint32_t version = 0;
    MotionCompression read;
    if (!in.GetBytes(magic, sizeof magic) || std::memcmp(magic, kCompressionMagic, sizeof magic) != 0) return false;
    if (!in.Get(version) || version != kCompressionVersion) return false;
    std::uint64_t* counts[] = {&read.bones,      &read.frames,      &read.keysBefore,
                               &read.keysAfter,  &read.bytesBefore, &read.bytesAfter};
    bool ok = in.Get(read.tolerance) && in.Get(read.pointDistance) && in.GetString(read.unit) &&
              in.Get(read.unitLength) && in.GetBool(read.done) && in.GetString(read.problem);
    // Once one read has failed, `ok` keeps the later ones from running.
    for (std::uint64_t* count : counts) ok = ok && in.Get(*count);
    ok = ok && in.Get(read.maxError) && in.Get(read.p99Error) && (used ? in.Ok() : in.Done());
    // A tolerance or lengths no compression could use are no request.
    auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
    if (!ok || !positive(read.tolerance) || !positive(read.pointDistance) || !positive(read.unitLength)) return false;
    out = std::move(read);
    if (used) *used = size - in.Left();
    return true;
}

PathTails LoadPathTails(const std::uint8_t* block, std::size_t size, std::size_t pathSize,
                        velmora::ximport::RetargetTarget* onto, MotionCompression* compression) {
    PathTails found;
    found.compressionAt = pathSize;
    // Also guarantees that `at` starts below `size`, so the unsigned subtraction in startsWith
    // cannot wrap.
    if (!block || pathSize >= size) return found;
    std::size_t at = pathSize;
    auto startsWith = [&](const char(&magic)[4]) {
        return size - at >= sizeof magic && std::memcmp(block + at, magic, sizeof magic) == 0;
    };
    if (startsWith(kRetargetMagic)) {
        // Read in full even when the caller wants only what follows it.
        velmora::ximport::RetargetTarget read;
        std::size_t used = 0;
        // Without a full parse the length of this tail is unknown, so the walk stops with
        // compressionAt still at the end of the path.
        if (!LoadRetargeting(block + at, size - at, read, &used)) return found;
        if (onto) *onto = std::move(read);
        found.retargeted = true;
        at += used;
        // A path of 9 bytes with its NUL, followed by a retargeting with no bone map and one
        // unnamed frame (16 + 73 = 89 bytes), puts this at 98.
        found.compressionAt = at;
    }
    if (startsWith(kCompressionMagic)) {
        MotionCompression read;
        std::size_t used = 0;
        // If this tail does not parse, compressed stays false, but compressionAt still points at
        // its start.
        if (LoadCompression(block + at, size - at, read, &used)) {
            if (compression) *compression = std::move(read);
            found.compressed = true;
        }
    }
    return found;
}

}  // namespace kinebank
