// Motion sets: the base (name, weight envelope, loop range, frame wrapping)
// and its three kinds (file, link and subset motion sets).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinebank/library.h"
#include "channels/kinebank/records.h"
#include "channels/kinebank/ximport.h"
#include "host/dx8/compress.h"
#include "host/dx8/dx8.h"
#include "host/engine/engine.h"
#include "host/stream/record.h"
#include "host/ximport/import_channel.h"
#include "host/ximport/onto.h"

namespace tag = kinebank::tag;

namespace {

constexpr float kNotSet = -1.0f;
// The length in frames of a motion that holds one pose.
constexpr float kPoseLength = 1.0f;

// The cast is unchecked. It holds because weightEnvelope is filled only from CreateEnvelope, which
// asks for the weight envelope type.
Zyn_DX8_WeightEnvelope* AsEnvelope(Orn_Channel* channel) { return static_cast<Zyn_DX8_WeightEnvelope*>(channel); }

// May return null, so every use of weightEnvelope has to allow for a motion without one.
Orn_Channel* CreateEnvelope(EngineInterface* engine) {
    return engine ? engine->CreateChannelOfType(dx8::kWeightEnvelopeType, 0, 0) : nullptr;
}

// `frame` wrapped into [0, span]: above span into (0, span] (a whole multiple
// ends at span), below 0 into [0, span). A span that is not a positive finite
// number, or a frame that is not finite, gives 0.
float WrapFrame(float frame, float span) {
    // Written as a negated comparison so that a NaN span is caught too; it would slip past span <=
    // 0.
    if (!(span > 0.0f) || !std::isfinite(span) || !std::isfinite(frame)) return 0.0f;
    if (frame > span) {
        float r = std::fmod(frame, span);
        // With a span of 30, frame 65 gives 5, while frame 60 leaves no remainder and gives 30, so
        // that playing exactly to the end shows the last frame and not the first.
        return r == 0.0f ? span : r;
    }
    if (frame < 0.0f) {
        float r = std::fmod(frame, span);
        // fmod keeps the sign of the frame: with a span of 30, frame -10 leaves -10 and gives 20.
        // Frame -30 leaves negative zero, which is returned as plain 0 and not as 30.
        return r == 0.0f ? 0.0f : r + span;
    }
    return frame;
}

// What a motion yields from `set` at `frame`; identities without a set.
D3DXMATRIX MatrixOf(Zyn_DX8_MatrixInterpolateSet* set, float frame, int matrixIndex) {
    return set ? set->GetMatrixFromTime(frame, matrixIndex) : D3DXMATRIX();
}
// No frame is passed on, so the answer depends on the state the set is in and not on the motion's
// currentFrame.
D3DXQUATERNION QuaternionOf(Zyn_DX8_MatrixInterpolateSet* set, int matrixIndex) {
    return set ? set->GetCurrentSlerpQuaterion(matrixIndex) : D3DXQUATERNION();
}

// Subset motion sets resolve their source through the library; a loaded
// record can make a chain of them point back at itself. Deeper chains than
// this find no source. The depth is that of the calling thread's chain: an
// engine on another thread resolves its own chains at the same time.
thread_local int g_sourceDepth = 0;
// A subset that names itself as source recurses through GetInterpolateSet until the 17th nested
// call, which returns null and unwinds the rest, instead of exhausting the stack.
constexpr int kMaxSourceDepth = 16;

// Counts one nested lookup for as long as it lives. The constructor counts even when Ok() will be
// false, so the destructor always has a matching step to undo; a copy would undo it twice, hence
// the deleted copy operations.
struct SourceDepthGuard {
    SourceDepthGuard() { ++g_sourceDepth; }
    ~SourceDepthGuard() { --g_sourceDepth; }
    SourceDepthGuard(const SourceDepthGuard&) = delete;
    SourceDepthGuard& operator=(const SourceDepthGuard&) = delete;
    bool Ok() const { return g_sourceDepth <= kMaxSourceDepth; }
};

// Imports `path` and copies its motion channel (the first channel whose base
// type is the interpolate set) into a new interpolate set made by `engine`.
// Null, with nothing left behind, when any step fails. `low`/`high` get the
// file's last-write time (0 when it cannot be read).
//
// A file with a skeleton and no animation (a crouch, an aim saved as a
// single pose) makes a motion all the same: the character's set holds the
// file's pose, which is how libraries of poses are built, and a notice says
// so. A file with neither is refused.
Zyn_DX8_MatrixInterpolateSet* ImportInterpolateSet(const velmora::ximport::MotionSource& source,
                                                   EngineInterface* engine, std::uint32_t& low,
                                                   std::uint32_t& high,
                                                   const velmora::ximport::RetargetTarget* onto = nullptr) {
    kinebank::XFileImport import(engine);
    auto* set = kinebank::CreateChannel<Zyn_DX8_MatrixInterpolateSet>(engine, dx8::kMatrixInterpolateSetType);
    Orn_Channel* found = nullptr;
    if (!set || !import.HasImporter() || !import.Import(source, onto) ||
        !(found = import.Find(dx8::kMatrixInterpolateSetType, true))) {
        delete set;
        return nullptr;
    }
    // A character without animation: its set holds the file's pose. (A
    // retargeted import holds the one set of its motion, which the import
    // channel made of such a pose itself, and said so.)
    if (import.AnimationCount() == 0) {
        if (static_cast<Zyn_DX8_MatrixInterpolateSet*>(found)->GetMatrixCount() == 0) {
            if (engine)
                engine->errorMessage(
                    (source.Text() + ": the file holds neither a skeleton nor an animation to make a motion of")
                        .c_str());
            delete set;
            return nullptr;
        }
        if (engine) engine->noticeMessage((source.Text() + ": " + velmora::ximport::kPoseNotice).c_str());
    }
    OrnFileSaver saver;
    saver.OpenMemory();
    kinebank::CopyThroughMemory(found, set, saver, engine);
    low = high = 0;
    kinebank::ReadFileTime(source, low, high);
    return set;
}

}  // namespace

namespace {

FileMotionSet* ImportMotion(const char* path, EngineInterface* engine, const velmora::ximport::RetargetTarget* onto) {
    EngineBinding bind(engine);
    std::uint32_t low = 0, high = 0;
    if (!path) return nullptr;
    Zyn_DX8_MatrixInterpolateSet* set =
        ImportInterpolateSet(velmora::ximport::MotionSource::Parse(path), engine, low, high, onto);
    if (!set) return nullptr;
    auto* motion = new FileMotionSet(set);
    char name[ORN_MAX_PATH];
    kinebank::NameFromPath(path, name);
    motion->SetName(name);
    motion->SetFileInfo(path, low, high);
    if (onto) motion->SetRetargeting(std::make_unique<velmora::ximport::RetargetTarget>(*onto));
    return motion;
}

}  // namespace

FileMotionSet* ImportMotionFromXFile(const char* path, EngineInterface* engine) {
    return ImportMotion(path, engine, nullptr);
}

FileMotionSet* ImportMotionFromXFile(const char* path, EngineInterface* engine,
                                     const velmora::ximport::RetargetTarget& onto) {
    return ImportMotion(path, engine, &onto);
}

// ---------------------------------------------------------------- MotionSet

MotionSet::MotionSet()
    : loopStartPosition(kNotSet),
      loopEndPosition(kNotSet),
      length(0.0f),
      currentFrame(0.0f),
      weightEnvelope(CreateEnvelope(engineInterface)),
      name(nullptr) {}

MotionSet::~MotionSet() {
    delete weightEnvelope;
    delete[] name;
}

void MotionSet::SetName(const char* newName) {
    char* copy = velmora::CopyText(newName).release();  // before the old one goes: newName may be it
    delete[] name;
    name = copy;
}

// Null until a name has been set or loaded.
const char* MotionSet::GetName() { return name; }

Orn_Channel* MotionSet::GetWeightEnvelope() { return weightEnvelope; }

// Looks up the envelope at currentFrame, so the keys must use the same frame numbering as
// SetCurrentFrame. A motion without an envelope counts with full weight.
float MotionSet::GetCurrentWeight() {
    return weightEnvelope ? AsEnvelope(weightEnvelope)->GetValue(currentFrame) : 1.0f;
}

// While length is 0 every frame becomes 0. Link and subset motions override this because they do
// not wrap over length from zero.
void MotionSet::SetCurrentFrame(float frame) { currentFrame = WrapFrame(frame, length); }

bool MotionSet::IsKeyframed() { return false; }
bool MotionSet::HasLength() { return false; }

// Each key added here has the value 1. Only the first key also gets parameter 0 set; without an
// envelope the call does nothing.
void MotionSet::AddWeightKey(float frame, bool first) {
    if (!weightEnvelope) return;
    Zyn_DX8_WeightEnvelope* envelope = AsEnvelope(weightEnvelope);
    int key = envelope->AddKey(frame);
    envelope->SetKeyValue(key, 1.0f);
    if (first) envelope->SetKeyParameter(key, 0, 1.0f);
}

bool MotionSet::SaveChannel(OrnFileSaver& saver) { return SaveBase(saver, name); }

bool MotionSet::SaveBase(OrnFileSaver& saver, const char* savedName) {
    saver.SaveTag(tag::kMotionEnvelope);
    if (weightEnvelope) {
        weightEnvelope->SaveChannel(saver);
    } else {
        // No envelope type available: an envelope record without keys.
        Orn_Channel blank;
        blank.SaveChannel(saver);
    }
    velmora::SaveText(saver, tag::kMotionName, savedName);
    saver.SaveValue(tag::kMotionLoopStart, loopStartPosition);
    saver.SaveValue(tag::kMotionLoopEnd, loopEndPosition);
    return true;
}

bool MotionSet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    velmora::NoteChannelEdit();
    if (loader.GetInfoIfTag(tag::kMotionEnvelope)) {
        if (Orn_Channel* envelope = CreateEnvelope(engineInterface)) {
            envelope->LoadChannel(loader, group);
            delete weightEnvelope;
            weightEnvelope = envelope;
        } else {
            // Read past the envelope record we cannot keep, up to the next
            // chunk of ours (never into the library's own chunks).
            kinebank::SkipNestedRecord(loader, group, tag::IsMotionSetBaseTag);
        }
    }
    if (loader.GetInfoIfTag(tag::kMotionName)) {
        if (auto text = velmora::ReadBlockText(loader)) {
            delete[] name;
            name = text.release();
        }
    }
    if (loader.GetInfoIfTag(tag::kMotionLoopStart)) velmora::ReadBlockValue(loader, loopStartPosition);
    if (loader.GetInfoIfTag(tag::kMotionLoopEnd)) velmora::ReadBlockValue(loader, loopEndPosition);
    return true;
}

// ------------------------------------------------------------ FileMotionSet

FileMotionSet::FileMotionSet() : interpolateSet(nullptr), filePath(nullptr), fileTimeLow(0), fileTimeHigh(0) {}

// Takes ownership of the set, which the destructor deletes. The length has to be derived before
// the keys are added, since the second key sits at the last frame.
FileMotionSet::FileMotionSet(Zyn_DX8_MatrixInterpolateSet* set)
    : interpolateSet(set), filePath(nullptr), fileTimeLow(0), fileTimeHigh(0) {
    DeriveLength();
    currentFrame = 0.0f;
    AddWeightKey(0.0f, true);
    AddWeightKey(length, false);
}

FileMotionSet::~FileMotionSet() {
    delete interpolateSet;
    delete[] filePath;
}

void FileMotionSet::SetRetargeting(std::unique_ptr<velmora::ximport::RetargetTarget> onto) {
    retargeting_ = std::move(onto);
}

void FileMotionSet::DeriveLength() {
    if (!interpolateSet) return;
    std::uint32_t highest = 0;
    int count = interpolateSet->GetMatrixCount();
    for (int i = 0; i < count; ++i) highest = std::max(highest, interpolateSet->GetHighestFrameOfQueternion(i));
    constexpr float kSecondsPerTick = 1.0f / static_cast<float>(dx8::kTicksPerSecond);
    length = static_cast<float>(static_cast<double>(highest) * static_cast<double>(kSecondsPerTick) *
                                static_cast<double>(dx8::kFramesPerSecond));
    // A pose (no rotation key after tick 0, or none at all: a file without
    // animation) lasts one frame. At length 0 the blender could not loop it
    // (a loop of no length never wraps, so the frame would run on for ever),
    // and no loop range or subset could be cut from it; one frame of the same
    // pose loops and holds it.
    if (highest == 0) length = kPoseLength;
    interpolateSet->SetEndFrame(length);
}

void FileMotionSet::ApplyCompression(bool fresh) {
    if (!compression_ || !interpolateSet) return;
    kinebank::MotionCompression& kept = *compression_;
    velmora::NoteChannelEdit();
    if (!fresh) {
        dx8::RepackInterpolateSet(*interpolateSet);
        return;
    }
    kinebank::KeepResult(dx8::CompressInterpolateSet(*interpolateSet, {kept.tolerance, kept.pointDistance}), kept);
}

bool FileMotionSet::IsKeyframed() { return true; }
bool FileMotionSet::HasLength() { return true; }
Zyn_DX8_MatrixInterpolateSet* FileMotionSet::GetInterpolateSet() { return interpolateSet; }

D3DXMATRIX FileMotionSet::GetMatrix(int matrixIndex) { return MatrixOf(interpolateSet, currentFrame, matrixIndex); }

D3DXQUATERNION FileMotionSet::GetQuaternion(int matrixIndex) { return QuaternionOf(interpolateSet, matrixIndex); }

void FileMotionSet::UpdateIfFileChanged() {
    std::uint32_t low = 0, high = 0;
    if (!filePath) return;
    // The time and the reload read the same file.
    const velmora::ximport::MotionSource source = velmora::ximport::MotionSource::Parse(filePath);
    if (!kinebank::ReadFileTime(source, low, high)) return;
    const std::uint64_t now = (std::uint64_t{high} << 32) | low;
    const std::uint64_t stored = (std::uint64_t{fileTimeHigh} << 32) | fileTimeLow;
    if (now > stored) Reload(source);
}

void FileMotionSet::SetFileInfo(const char* path, std::uint32_t lowDateTime, std::uint32_t highDateTime) {
    // Copied before the old path is freed, since the argument may be filePath itself. A null path
    // leaves the motion without a file.
    char* copy = path ? velmora::CopyText(path).release() : nullptr;
    delete[] filePath;
    filePath = copy;
    fileTimeLow = lowDateTime;
    fileTimeHigh = highDateTime;
}

void FileMotionSet::ReloadFromFile(const char* path) {
    if (path) Reload(velmora::ximport::MotionSource::Parse(path));
}

void FileMotionSet::Reload(const velmora::ximport::MotionSource& source) {
    // The text stored, as it was given (the source may be split from our own
    // filePath, which SetFileInfo replaces).
    const std::string file = source.Text();
    EngineBinding bind(engineInterface);
    std::uint32_t low = 0, high = 0;
    // A retargeted motion is converted again, onto the skeleton it was made for.
    Zyn_DX8_MatrixInterpolateSet* set = ImportInterpolateSet(source, engineInterface, low, high, retargeting_.get());
    if (!set) return;  // a failed reload changes nothing
    SetFileInfo(file.c_str(), low, high);
    char text[ORN_MAX_PATH];
    kinebank::NameFromPath(file.c_str(), text);
    SetName(text);
    velmora::NoteChannelEdit();
    delete interpolateSet;
    interpolateSet = set;
    ApplyCompression(true);  // the file's keys, compressed again within the kept tolerance
    loopStartPosition = loopEndPosition = kNotSet;
    currentFrame = 0.0f;
    DeriveLength();
    if (weightEnvelope) AsEnvelope(weightEnvelope)->ClearKeys();
    AddWeightKey(0.0f, true);
    AddWeightKey(length, false);
}

bool FileMotionSet::SaveChannel(OrnFileSaver& saver) {
    saver.SaveTag(tag::kFileMotion);
    if (interpolateSet) {
        saver.SaveTag(tag::kFileMotionSet);
        interpolateSet->SaveChannel(saver);
    }
    // In a scene file the paths are relative to its folder (ximport.h); the
    // name that came from the path goes with it, so that a library copied
    // elsewhere is named after the files it reads.
    const std::string folder = kinebank::SceneFolder(engineInterface);
    const std::string stored = filePath ? kinebank::StoredPath(filePath, folder) : std::string();
    const char* path = filePath ? stored.c_str() : nullptr;
    std::uint32_t pathSize = path ? static_cast<std::uint32_t>(stored.size() + 1) : 0;
    saver.SaveValue(tag::kFileMotionPathSize, pathSize);
    if (retargeting_ || compression_) {
        // The tails after the path's NUL, where a reader of the path alone
        // stops: the retargeting, then the tolerance (ximport.h).
        std::vector<std::uint8_t> block(path, path + pathSize);
        if (retargeting_) {
            const std::string boneMap = kinebank::StoredPath(retargeting_->boneMap, folder);
            kinebank::SaveRetargeting(*retargeting_, block, &boneMap);
        }
        if (compression_) kinebank::SaveCompression(*compression_, block);
        saver.SaveChunk(tag::kFileMotionPath, block.data(), static_cast<std::uint32_t>(block.size()));
    } else {
        saver.SaveChunk(tag::kFileMotionPath, path, pathSize);
    }
    const std::uint32_t time[2] = {fileTimeLow, fileTimeHigh};
    saver.SaveChunk(tag::kFileMotionTime, time, sizeof time);
    if (filePath && stored != filePath && name) {
        char derived[ORN_MAX_PATH];
        kinebank::NameFromPath(filePath, derived);
        if (std::strcmp(name, derived) == 0) return SaveBase(saver, stored.c_str());
    }
    return MotionSet::SaveChannel(saver);
}

bool FileMotionSet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    loader.GetInfoIfTag(tag::kFileMotion);
    if (loader.GetInfoIfTag(tag::kFileMotionSet) && engineInterface) {
        if (Orn_Channel* channel = engineInterface->CreateChannelOfType(dx8::kMatrixInterpolateSetType, 0, 0)) {
            channel->LoadChannel(loader, group);
            delete interpolateSet;
            interpolateSet = static_cast<Zyn_DX8_MatrixInterpolateSet*>(channel);
        }
    }
    const std::string folder = kinebank::SceneFolder(engineInterface);
    std::string storedPath;  // as the record has it
    std::uint32_t pathSize = 0;
    if (loader.GetInfoIfTag(tag::kFileMotionPathSize)) velmora::ReadBlockValue(loader, pathSize);
    if (loader.GetInfoIfTag(tag::kFileMotionPath)) {
        // The path has the size "MSPL" gave, its NUL included; a retargeted
        // motion's settings and a compressed one's tolerance follow it in
        // the same block.
        std::vector<std::uint8_t> block;
        velmora::ReadBlock(loader, block);
        std::unique_ptr<char[]> text;
        if (pathSize) {
            const std::size_t n = std::min<std::size_t>(pathSize - 1, block.size());
            text = std::make_unique<char[]>(n + 1);
            if (n) std::memcpy(text.get(), block.data(), n);  // an empty block has no storage
            text[n] = '\0';
        }
        // A relative path (a scene's, ximport.h) names a file beside the
        // scene, which is where it is read from; an absolute one stays.
        if (text) {
            storedPath = text.get();
            const std::string resolved = kinebank::ResolvedPath(storedPath, folder);
            if (resolved != storedPath) text = velmora::CopyText(resolved.c_str());
        }
        delete[] filePath;
        filePath = text.release();
        retargeting_.reset();
        compression_.reset();
        auto onto = std::make_unique<velmora::ximport::RetargetTarget>();
        auto compression = std::make_unique<kinebank::MotionCompression>();
        const kinebank::PathTails tails =
            kinebank::LoadPathTails(block.data(), block.size(), pathSize, onto.get(), compression.get());
        if (tails.retargeted) {
            onto->boneMap = kinebank::ResolvedPath(onto->boneMap, folder);
            retargeting_ = std::move(onto);
        }
        if (tails.compressed) compression_ = std::move(compression);
    }
    if (loader.GetInfoIfTag(tag::kFileMotionTime)) {
        // The time's 8 bytes: a longer block is cut to them, a shorter one ignored.
        std::array<std::uint32_t, 2> time{};
        if (velmora::ReadBlockValue(loader, time)) {
            fileTimeLow = time[0];
            fileTimeHigh = time[1];
        }
    }
    MotionSet::LoadChannel(loader, group);
    // A motion saved compressed is packed again from the keys it saved (which
    // are those it played); a request, or a compression that had nothing to
    // do, compresses the keys as loaded.
    if (compression_) ApplyCompression(!compression_->done);
    // The name saved as the stored path is named after the file read.
    if (filePath && name && storedPath != filePath && storedPath == name) {
        char derived[ORN_MAX_PATH];
        kinebank::NameFromPath(filePath, derived);
        SetName(derived);
    }
    DeriveLength();
    return true;
}

// ------------------------------------------------------------ LinkMotionSet

LinkMotionSet::LinkMotionSet(Zyn_Kinebank* owner, int position) : library(owner), linkPosition(position) {
    // The fixed text takes 25 characters and an int at most 11, so with the NUL at most 37 of the
    // 48 are used.
    char text[48];
    std::snprintf(text, sizeof text, "Channel at Link Position %d", position);
    SetName(text);
    AddWeightKey(0.0f, true);
}

LinkMotionSet::~LinkMotionSet() = default;

// A link has no length to wrap over, so the frame is kept exactly as given, negative or past the
// end included.
void LinkMotionSet::SetCurrentFrame(float frame) { currentFrame = frame; }
bool LinkMotionSet::IsKeyframed() { return false; }
bool LinkMotionSet::HasLength() { return false; }

Zyn_DX8_MatrixInterpolateSet* LinkMotionSet::GetInterpolateSet() {
    Orn_Channel* channel = library ? library->GetChildFromLinkPosition(0, linkPosition) : nullptr;
    // The library's link takes channels by their type records: a derived
    // library may link other channels there, and a scene's placeholder for a
    // refused record carries an interpolate set's type without being one.
    // Only a channel that is an interpolate set is a motion.
    return dynamic_cast<Zyn_DX8_MatrixInterpolateSet*>(channel);
}

// The channel is looked up through the library on each call, so a change at the link position
// shows at once; with no usable channel there the result is an identity matrix.
D3DXMATRIX LinkMotionSet::GetMatrix(int matrixIndex) {
    return MatrixOf(GetInterpolateSet(), currentFrame, matrixIndex);
}

D3DXQUATERNION LinkMotionSet::GetQuaternion(int matrixIndex) { return QuaternionOf(GetInterpolateSet(), matrixIndex); }

// A link has no file of its own to check.
void LinkMotionSet::UpdateIfFileChanged() {}

bool LinkMotionSet::SaveChannel(OrnFileSaver& saver) {
    saver.SaveTag(tag::kLinkMotion);
    saver.SaveValue(tag::kLinkMotionPosition, std::int32_t{linkPosition});
    return MotionSet::SaveChannel(saver);
}

bool LinkMotionSet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    loader.GetInfoIfTag(tag::kLinkMotion);
    if (loader.GetInfoIfTag(tag::kLinkMotionPosition)) velmora::ReadBlockValue(loader, linkPosition);
    MotionSet::LoadChannel(loader, group);
    AddWeightKey(0.0f, true);
    return true;
}

// ---------------------------------------------------------- SubsetMotionSet

SubsetMotionSet::SubsetMotionSet(Zyn_Kinebank* owner)
    : library(owner), sourceMotionIndex(-1), startFrame(-1), endFrame(-1) {}

// The range is in source frames, and so are the weight keys: start 10 and end 40 give length 30
// with keys at 10 and 40. They match currentFrame, which SetCurrentFrame also keeps in source
// frames.
SubsetMotionSet::SubsetMotionSet(Zyn_Kinebank* owner, int source, int start, int end)
    : library(owner), sourceMotionIndex(source), startFrame(start), endFrame(end) {
    // Subtracted in double because the difference of two extreme ints would overflow int.
    length = static_cast<float>(static_cast<double>(endFrame) - static_cast<double>(startFrame));
    currentFrame = 0.0f;
    AddWeightKey(static_cast<float>(startFrame), true);
    AddWeightKey(static_cast<float>(endFrame), false);
    ComposeName();
}

SubsetMotionSet::~SubsetMotionSet() = default;

// The source is held by index, not by pointer, so a motion that replaces it at the same index is
// picked up, and a removed one gives null instead of a dangling pointer.
MotionSet* SubsetMotionSet::GetSource() { return library ? library->GetMotion(sourceMotionIndex) : nullptr; }

void SubsetMotionSet::ComposeName() {
    MotionSet* source = GetSource();
    // Without a source the present name stays, which on loading is the name read from the record.
    if (!source) return;
    // Names are kept within 199 characters; a long source name is shortened
    // so that the frame range always shows.
    constexpr std::size_t kNameCapacity = 200;
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, " from frame %d to frame %d", startFrame, endFrame);
    const char* sourceName = source->GetName();
    std::string text = sourceName ? sourceName : "";
    // For frames 10 to 40 the suffix has 26 characters, leaving 173 for the source name. The
    // longest suffix has 44, so room is at least 155 and the unsigned subtraction cannot wrap.
    const std::size_t room = kNameCapacity - 1 - std::strlen(suffix);
    if (text.size() > room) text.resize(room);
    text += suffix;
    SetName(text.c_str());
}

// The argument counts from the start of the subset, while currentFrame is stored in source frames.
// For a range of 10 to 40, frame 35 wraps to 5 and becomes 15, frame 30 becomes 40, and frame -5
// becomes 35.
void SubsetMotionSet::SetCurrentFrame(float frame) {
    // The range in source frames; an empty or reversed range stays at its start.
    const double span = static_cast<double>(endFrame) - static_cast<double>(startFrame);
    const float wrapped = span > 0.0 ? WrapFrame(frame, static_cast<float>(span)) : 0.0f;
    currentFrame = static_cast<float>(startFrame) + wrapped;
}

bool SubsetMotionSet::IsKeyframed() { return true; }
bool SubsetMotionSet::HasLength() { return true; }

// Returns the source's whole set, not a cut-out; only currentFrame limits what is seen of it. The
// guard has to live across the nested call, because a source that is itself a subset comes back
// through here.
Zyn_DX8_MatrixInterpolateSet* SubsetMotionSet::GetInterpolateSet() {
    SourceDepthGuard guard;
    if (!guard.Ok()) return nullptr;
    MotionSet* source = GetSource();
    return source ? source->GetInterpolateSet() : nullptr;
}

// currentFrame already includes the start frame, so adding an offset here would count it twice.
D3DXMATRIX SubsetMotionSet::GetMatrix(int matrixIndex) {
    return MatrixOf(GetInterpolateSet(), currentFrame, matrixIndex);
}

D3DXQUATERNION SubsetMotionSet::GetQuaternion(int matrixIndex) {
    return QuaternionOf(GetInterpolateSet(), matrixIndex);
}

// Nothing to reload here: the keyframes belong to the source, and its reloaded set is found by the
// next lookup. The start and end frames do not follow a change in the source's length.
void SubsetMotionSet::UpdateIfFileChanged() {}

// The end frame is not counted, so 10 to 40 gives 30, and a reversed range gives a negative count.
// The difference is taken in 64 bits to avoid int overflow.
int SubsetMotionSet::GetFrameCount() { return static_cast<int>(static_cast<std::int64_t>(endFrame) - startFrame); }
int SubsetMotionSet::GetStartFrame() { return startFrame; }
int SubsetMotionSet::GetSourceMotionIndex() { return sourceMotionIndex; }

// Neither the length nor the current frame is written; LoadChannel derives the first from the
// range and resets the second.
bool SubsetMotionSet::SaveChannel(OrnFileSaver& saver) {
    saver.SaveTag(tag::kSubsetMotion);
    saver.SaveValue(tag::kSubsetMotionSource, std::int32_t{sourceMotionIndex});
    saver.SaveValue(tag::kSubsetMotionStart, std::int32_t{startFrame});
    saver.SaveValue(tag::kSubsetMotionEnd, std::int32_t{endFrame});
    return MotionSet::SaveChannel(saver);
}

bool SubsetMotionSet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    loader.GetInfoIfTag(tag::kSubsetMotion);
    if (loader.GetInfoIfTag(tag::kSubsetMotionSource)) velmora::ReadBlockValue(loader, sourceMotionIndex);
    if (loader.GetInfoIfTag(tag::kSubsetMotionStart)) velmora::ReadBlockValue(loader, startFrame);
    if (loader.GetInfoIfTag(tag::kSubsetMotionEnd)) velmora::ReadBlockValue(loader, endFrame);
    MotionSet::LoadChannel(loader, group);
    length = static_cast<float>(static_cast<double>(endFrame) - static_cast<double>(startFrame));
    currentFrame = 0.0f;
    // Comes after the base has read the stored name, and replaces it if the source can already be
    // found in the library; otherwise the stored name remains.
    ComposeName();
    return true;
}
