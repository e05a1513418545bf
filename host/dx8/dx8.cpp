// Registration of the outside channel types and the matrix interpolate set.
#include "host/dx8/dx8.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/dx8/payload.h"

namespace dx8 {

namespace {

template <class T>
void Register(EngineInterface& engine, const GUID& type) {
    engine.RegisterType(detail::TypeRecord(type), [] { return static_cast<Orn_Channel*>(new T); }, "built-in");
}

// Every engine learns these types when it starts, as soon as this library is loaded.
struct BuiltinRegistration {
    BuiltinRegistration() { RegisterBuiltinTypeProvider(&RegisterTypes); }
} builtinRegistration;

}  // namespace

void RegisterTypes(EngineInterface& engine) {
    Register<Zyn_DX8_MatrixInterpolateSet>(engine, kMatrixInterpolateSetType);
    Register<Zyn_DX8_WeightEnvelope>(engine, kWeightEnvelopeType);
    Register<Zyn_DX8_ValueChannel>(engine, kValueChannelType);
    Register<Zyn_DX8_TickCountChannel>(engine, kTickCountChannelType);
    Register<Zyn_DX8_ObjectDataChannel>(engine, kObjectDataChannelType);
    Register<Zyn_DX8_SkinnedCharacter>(engine, kSkinnedCharacterType);
}

namespace detail {

namespace {
struct TypeName {
    GUID type;
    const char* name;
};
constexpr TypeName kTypeNames[] = {
    {kMatrixInterpolateSetType, "DX8 Matrix Interpolate Set"},
    {kWeightEnvelopeType, "DX8 Weight Envelope"},
    {kValueChannelType, "DX8 Value"},
    {kTickCountChannelType, "DX8 Tick Count"},
    {kObjectDataChannelType, "DX8 Object Data"},
    {kSkinnedCharacterType, "DX8 Skinned Character"},
};
}  // namespace

ChannelType TypeRecord(const GUID& type) {
    ChannelType record;
    record.typeGUID = type;
    record.baseTypeGUID = type;
    record.flags = 0;
    for (const TypeName& entry : kTypeNames)
        if (entry.type == type) record.SetName(entry.name);
    return record;
}

void SetOwnType(Orn_Channel& channel, const GUID& type) {
    ChannelType record = TypeRecord(type);
    channel.SetChannelInterfaceType(&record);
}

}  // namespace detail
}  // namespace dx8

// ================================================================ interpolate set
//
// Record (after the base channel record), every chunk optional:
//   "MIVR" u32 format version (1)
//   "MIST" settings: f32 start frame, f32 end frame, f32 time scale, f32 time
//          shift, u8 looping, i32 matrix mult nr, u8 no movement, u8 linear
//          rotations, 16 f32 dummy matrix
//   "MICN" u32 matrix count, followed by that many
//   "MIMX" matrix: u8 has name, u32 + bytes name, i32 parent, 16 f32 rest,
//          then the rotation, scale and translation keys, each a u32 count and
//          per key a u32 tick and the value (4 or 3 f32)

namespace {

using dx8::MatrixTrack;
using dx8::QuaternionKey;
using dx8::VectorKey;

constexpr std::uint32_t kInterpolateSetVersion = 1;
constexpr const char* kWhat = "Matrix interpolate set";
// The smallest "MIMX" chunk: header, name flag and size, parent, rest matrix, three key counts.
constexpr std::size_t kMinMatrixChunk = ORN_CHUNK_HEADER_SIZE + 1 + 4 + 4 + sizeof(D3DXMATRIX) + 3 * 4;

template <class Key>
void SortKeys(std::vector<Key>& keys) {
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.tick < b.tick; });
}

void NormaliseTrack(MatrixTrack& track, int index) {
    if (!track.hasName) track.name.clear();
    if (track.parent < -1 || track.parent >= index) track.parent = -1;
    SortKeys(track.rotationKeys);
    SortKeys(track.scaleKeys);
    SortKeys(track.translationKeys);
}

// Samples a track clamped at its ends. `cursor` holds the key interval found
// last; consecutive times of a playing motion hit it or the next one, so the
// binary search runs only on jumps.
template <class Key, class Mix>
auto Sample(const std::vector<Key>& keys, double tick, std::uint32_t& cursor, Mix mix) {
    const std::size_t n = keys.size();
    if (tick <= keys.front().tick) {
        cursor = 0;
        return keys.front().value;
    }
    if (tick >= keys.back().tick) {
        cursor = static_cast<std::uint32_t>(n - 1);
        return keys.back().value;
    }
    // Find i with keys[i].tick <= tick < keys[i + 1].tick (n >= 2 here).
    auto inside = [&](std::size_t i) { return i + 1 < n && keys[i].tick <= tick && tick < keys[i + 1].tick; };
    std::size_t i = cursor;
    if (!inside(i)) {
        if (inside(i + 1)) {
            ++i;
        } else {
            auto it = std::upper_bound(keys.begin(), keys.end(), tick,
                                       [](double t, const Key& k) { return t < k.tick; });
            i = static_cast<std::size_t>(it - keys.begin()) - 1;
        }
    }
    cursor = static_cast<std::uint32_t>(i);
    const Key& a = keys[i];
    const Key& b = keys[i + 1];
    const float t = static_cast<float>((tick - a.tick) / (static_cast<double>(b.tick) - a.tick));
    return mix(a.value, b.value, t);
}

D3DXVECTOR3 LerpVector(const D3DXVECTOR3& a, const D3DXVECTOR3& b, float t) {
    D3DXVECTOR3 r;
    D3DXVec3Lerp(&r, &a, &b, t);
    return r;
}

D3DXQUATERNION SlerpRotation(const D3DXQUATERNION& a, const D3DXQUATERNION& b, float t) {
    D3DXQUATERNION r;
    D3DXQuaternionSlerp(&r, &a, &b, t);
    return r;
}

// Normalised linear interpolation along the shorter arc.
D3DXQUATERNION NlerpRotation(const D3DXQUATERNION& a, const D3DXQUATERNION& b, float t) {
    const float sign = D3DXQuaternionDot(&a, &b) < 0.0f ? -1.0f : 1.0f;
    D3DXQUATERNION r(a.x + t * (sign * b.x - a.x), a.y + t * (sign * b.y - a.y), a.z + t * (sign * b.z - a.z),
                     a.w + t * (sign * b.w - a.w));
    D3DXQuaternionNormalize(&r, &r);
    return r;
}

template <class Key>
void PutKeys(dx8::detail::BlockWriter& out, const std::vector<Key>& keys) {
    out.PutCount(keys.size());
    for (const Key& key : keys) {
        out.Put(key.tick);
        out.Put(key.value);
    }
}

template <class Key>
bool GetKeys(dx8::detail::BlockReader& in, std::vector<Key>& keys) {
    std::uint32_t count = 0;
    if (!in.GetCount(count, sizeof(std::uint32_t) + sizeof(Key::value))) return false;
    keys.resize(count);
    for (Key& key : keys)
        if (!in.Get(key.tick) || !in.Get(key.value)) return false;
    return true;
}

bool ParseMatrix(dx8::detail::BlockReader& in, MatrixTrack& track) {
    return in.GetBool(track.hasName) && in.GetString(track.name) && in.Get(track.parent) && in.Get(track.rest) &&
           GetKeys(in, track.rotationKeys) && GetKeys(in, track.scaleKeys) && GetKeys(in, track.translationKeys) &&
           in.Done();
}

}  // namespace

Zyn_DX8_MatrixInterpolateSet::Zyn_DX8_MatrixInterpolateSet() { dx8::detail::SetOwnType(*this, dx8::kMatrixInterpolateSetType); }

Zyn_DX8_MatrixInterpolateSet::Zyn_DX8_MatrixInterpolateSet(const Zyn_DX8_MatrixInterpolateSet& other) = default;
Zyn_DX8_MatrixInterpolateSet& Zyn_DX8_MatrixInterpolateSet::operator=(const Zyn_DX8_MatrixInterpolateSet& other) =
    default;
Zyn_DX8_MatrixInterpolateSet::~Zyn_DX8_MatrixInterpolateSet() = default;

// Dropping the state is enough: the next evaluation rebuilds it, so that a
// builder adding matrices one by one does not decompose them over and over.
void Zyn_DX8_MatrixInterpolateSet::TracksChanged() { eval_.clear(); }

void Zyn_DX8_MatrixInterpolateSet::RebuildEvalState() {
    eval_.assign(tracks_.size(), EvalState{});
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        EvalState& state = eval_[i];
        D3DXMatrixDecompose(&state.restScale, &state.restRotation, &state.restTranslation, &tracks_[i].rest);
        state.current = state.restRotation;
    }
}

void Zyn_DX8_MatrixInterpolateSet::EnsureEvalState() {
    if (eval_.size() != tracks_.size()) RebuildEvalState();
}

// Prepares the evaluation caches of the current tracks.
void Zyn_DX8_MatrixInterpolateSet::DoDependencyInit() { RebuildEvalState(); }

const dx8::MatrixTrack* Zyn_DX8_MatrixInterpolateSet::GetTrack(int i) const {
    return i >= 0 && i < static_cast<int>(tracks_.size()) ? &tracks_[static_cast<std::size_t>(i)] : nullptr;
}

// The host does not play an interpolate set on its own: its current matrix is
// the rest pose. Players (motion sets, the blender) evaluate it at their own
// frames with GetMatrixFromTime, and derived channels replace this operation.
// The dummy matrix for an index that names no matrix.
D3DXMATRIX Zyn_DX8_MatrixInterpolateSet::GetMatrix(int i) {
    if (!IsValidMatrix(i)) return dummyMatrix_;
    EnsureEvalState();
    eval_[static_cast<std::size_t>(i)].current = eval_[static_cast<std::size_t>(i)].restRotation;
    return tracks_[static_cast<std::size_t>(i)].rest;
}

// Matrix i at `frame` (frames of 1/25 s; 192 key ticks each): every track is
// clamped at its first and last key, rotations interpolate by slerp (or, with
// linear calculation on, by normalised linear interpolation), scale and
// translation linearly; a track without keys takes the rest matrix's part.
// With "no movement" set, root matrices keep their rest translation. Start,
// end, time scale, time shift and looping do not enter: the caller's frame is
// used as given. The dummy matrix for an index that names no matrix.
D3DXMATRIX Zyn_DX8_MatrixInterpolateSet::GetMatrixFromTime(float frame, int i) {
    if (!IsValidMatrix(i)) return dummyMatrix_;
    EnsureEvalState();
    const MatrixTrack& track = tracks_[static_cast<std::size_t>(i)];
    EvalState& state = eval_[static_cast<std::size_t>(i)];
    const double tick = std::isnan(frame) ? 0.0 : static_cast<double>(frame) * dx8::kTicksPerFrame;

    D3DXQUATERNION rotation = state.restRotation;
    if (!track.rotationKeys.empty())
        rotation = useLinear_ ? Sample(track.rotationKeys, tick, state.rotationCursor, NlerpRotation)
                              : Sample(track.rotationKeys, tick, state.rotationCursor, SlerpRotation);
    D3DXVECTOR3 scale = state.restScale;
    if (!track.scaleKeys.empty()) scale = Sample(track.scaleKeys, tick, state.scaleCursor, LerpVector);
    D3DXVECTOR3 translation = state.restTranslation;
    if (!track.translationKeys.empty() && !(noMovement_ && track.parent < 0))
        translation = Sample(track.translationKeys, tick, state.translationCursor, LerpVector);

    state.current = rotation;
    D3DXMATRIX out;
    D3DXMatrixTransformation(&out, nullptr, nullptr, &scale, nullptr, &rotation, &translation);
    return out;
}

bool Zyn_DX8_MatrixInterpolateSet::IsValidMatrix(int i) { return i >= 0 && i < static_cast<int>(tracks_.size()); }

// Appends a matrix without keys; returns its index. A null name gives an
// unnamed matrix; a parent that is not an earlier matrix is stored as -1.
int Zyn_DX8_MatrixInterpolateSet::CreateMotionFrame(const char* name, int parent, const D3DXMATRIX& rest) {
    MatrixTrack track;
    track.hasName = name != nullptr;
    if (name) track.name = name;
    track.parent = parent;
    track.rest = rest;
    const int index = static_cast<int>(tracks_.size());
    NormaliseTrack(track, index);
    tracks_.push_back(std::move(track));
    TracksChanged();
    return index;
}

// Replaces matrix i whole (name, parent, rest, keys); i equal to the count
// appends. Keys are sorted by tick (keys of equal tick keep their order).
// False for any other index.
bool Zyn_DX8_MatrixInterpolateSet::SetMatrixFrames(int i, const dx8::MatrixTrack& track) {
    if (i < 0 || i > static_cast<int>(tracks_.size())) return false;
    MatrixTrack copy = track;
    NormaliseTrack(copy, i);
    if (i == static_cast<int>(tracks_.size()))
        tracks_.push_back(std::move(copy));
    else
        tracks_[static_cast<std::size_t>(i)] = std::move(copy);
    TracksChanged();
    return true;
}

// Start and end frame, time scale, time shift and looping are stored and
// saved for the players that use them; evaluation does not read them.
void Zyn_DX8_MatrixInterpolateSet::SetStartFrame(float frame) { startFrame_ = frame; }
float Zyn_DX8_MatrixInterpolateSet::GetStartFrame() { return startFrame_; }
void Zyn_DX8_MatrixInterpolateSet::SetEndFrame(float frame) { endFrame_ = frame; }
float Zyn_DX8_MatrixInterpolateSet::GetEndFrame() { return endFrame_; }
void Zyn_DX8_MatrixInterpolateSet::SetTimeScale(float scale) { timeScale_ = scale; }
float Zyn_DX8_MatrixInterpolateSet::GetTimeScale() { return timeScale_; }
void Zyn_DX8_MatrixInterpolateSet::SetTimeShift(float shift) { timeShift_ = shift; }
float Zyn_DX8_MatrixInterpolateSet::GetTimeShift() { return timeShift_; }
void Zyn_DX8_MatrixInterpolateSet::SetLooping(bool looping) { looping_ = looping; }
bool Zyn_DX8_MatrixInterpolateSet::GetLooping() { return looping_; }

// Start frame = the earliest key, end frame = the latest key of any track,
// in frames; both 0 when there is no key.
void Zyn_DX8_MatrixInterpolateSet::UpdateStartEndFrame() {
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t highest = 0;
    bool any = false;
    auto scan = [&](const auto& keys) {
        if (keys.empty()) return;
        any = true;
        lowest = std::min(lowest, keys.front().tick);
        highest = std::max(highest, keys.back().tick);
    };
    for (const MatrixTrack& track : tracks_) {
        scan(track.rotationKeys);
        scan(track.scaleKeys);
        scan(track.translationKeys);
    }
    startFrame_ = any ? static_cast<float>(static_cast<double>(lowest) / dx8::kTicksPerFrame) : 0.0f;
    endFrame_ = any ? static_cast<float>(static_cast<double>(highest) / dx8::kTicksPerFrame) : 0.0f;
}

int Zyn_DX8_MatrixInterpolateSet::GetMatrixCount() { return static_cast<int>(tracks_.size()); }

// The name of matrix i; null for an unnamed matrix and outside the set.
const char* Zyn_DX8_MatrixInterpolateSet::GetMatrixName(int i) {
    const MatrixTrack* track = GetTrack(i);
    return track && track->hasName ? track->name.c_str() : nullptr;
}

// The matrix returned for an index that names no matrix (identity by default).
D3DXMATRIX Zyn_DX8_MatrixInterpolateSet::GetDummyMatrix() { return dummyMatrix_; }
void Zyn_DX8_MatrixInterpolateSet::SetDummyMatrix(const D3DXMATRIX& matrix) { dummyMatrix_ = matrix; }

// The number of rotation keys of matrix i (0 outside the set).
int Zyn_DX8_MatrixInterpolateSet::GetKeyCount(int i) {
    const MatrixTrack* track = GetTrack(i);
    return track ? static_cast<int>(track->rotationKeys.size()) : 0;
}

// The rotation of matrix i's latest evaluation (GetMatrix or
// GetMatrixFromTime); the rest rotation before any; identity outside the set.
D3DXQUATERNION Zyn_DX8_MatrixInterpolateSet::GetCurrentSlerpQuaterion(int i) {
    if (!IsValidMatrix(i)) return D3DXQUATERNION();
    EnsureEvalState();
    return eval_[static_cast<std::size_t>(i)].current;
}

// A multiplier stored and saved for the set's users (1 by default); evaluation
// does not read it.
int Zyn_DX8_MatrixInterpolateSet::GetMatrixMultNr() { return matrixMultNr_; }
void Zyn_DX8_MatrixInterpolateSet::SetMatrixMultNr(int n) { matrixMultNr_ = n; }

// "No movement": root matrices (no parent) keep their rest translation, so
// the motion plays in place.
bool Zyn_DX8_MatrixInterpolateSet::GetMatrixNoMovement() { return noMovement_; }
void Zyn_DX8_MatrixInterpolateSet::SetMatrixNoMovement(bool noMovement) { noMovement_ = noMovement; }

// Moving a set within an editor's list has no meaning here: these do nothing.
void Zyn_DX8_MatrixInterpolateSet::MoveSetDown() {}
void Zyn_DX8_MatrixInterpolateSet::MoveSetUp() {}

// With linear calculation on, rotations interpolate by normalised linear
// interpolation instead of slerp (off by default).
void Zyn_DX8_MatrixInterpolateSet::SetUseLinearCalculation(bool linear) { useLinear_ = linear; }
bool Zyn_DX8_MatrixInterpolateSet::GetUseLinearCalculation() { return useLinear_; }

// The tick of rotation key `key` of matrix i; 0 when there is no such key.
std::uint32_t Zyn_DX8_MatrixInterpolateSet::GetFrameNrForQuaternionItem(int i, int key) {
    const MatrixTrack* track = GetTrack(i);
    if (!track || key < 0 || key >= static_cast<int>(track->rotationKeys.size())) return 0;
    return track->rotationKeys[static_cast<std::size_t>(key)].tick;
}

// The tick of the last rotation key of matrix i; 0 without rotation keys.
std::uint32_t Zyn_DX8_MatrixInterpolateSet::GetHighestFrameOfQueternion(int i) {
    const MatrixTrack* track = GetTrack(i);
    return track && !track->rotationKeys.empty() ? track->rotationKeys.back().tick : 0;
}

// Takes over the rotation keys of `source`, matrix by matrix, for the
// matrices both sets have; everything else stays. Null: nothing.
void Zyn_DX8_MatrixInterpolateSet::SetNewMatrixInterpolateSetForQuaternions(Zyn_DX8_MatrixInterpolateSet* source) {
    if (!source || source == this) return;
    const std::size_t n = std::min(tracks_.size(), source->tracks_.size());
    for (std::size_t i = 0; i < n; ++i) tracks_[i].rotationKeys = source->tracks_[i].rotationKeys;
    TracksChanged();
}

// Stretches the motion in time: every key tick, the start and the end frame
// are multiplied by `factor` (ticks rounded, capped at the largest tick).
// A factor that is not a finite positive number does nothing.
void Zyn_DX8_MatrixInterpolateSet::PositionChangeLength(float factor) {
    if (!std::isfinite(factor) || factor <= 0.0f) return;
    auto stretch = [factor](auto& keys) {
        for (auto& key : keys) {
            const double t = std::round(static_cast<double>(key.tick) * factor);
            key.tick = t >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                           ? std::numeric_limits<std::uint32_t>::max()
                           : static_cast<std::uint32_t>(t);
        }
    };
    for (MatrixTrack& track : tracks_) {
        stretch(track.rotationKeys);
        stretch(track.scaleKeys);
        stretch(track.translationKeys);
    }
    startFrame_ *= factor;
    endFrame_ *= factor;
    TracksChanged();
}

// Takes over the timing of `other`: start and end frame, time scale, time
// shift and looping. Null: nothing.
void Zyn_DX8_MatrixInterpolateSet::SyncMotionSetWithOtherMotionSet(Zyn_DX8_MatrixInterpolateSet* other) {
    if (!other) return;
    startFrame_ = other->startFrame_;
    endFrame_ = other->endFrame_;
    timeScale_ = other->timeScale_;
    timeShift_ = other->timeShift_;
    looping_ = other->looping_;
}

bool Zyn_DX8_MatrixInterpolateSet::SaveChannel(OrnFileSaver& saver) {
    if (!Orn_Channel::SaveChannel(saver)) return false;
    dx8::detail::BlockWriter settings;
    settings.Put(startFrame_);
    settings.Put(endFrame_);
    settings.Put(timeScale_);
    settings.Put(timeShift_);
    settings.Put(static_cast<std::uint8_t>(looping_));
    settings.Put(matrixMultNr_);
    settings.Put(static_cast<std::uint8_t>(noMovement_));
    settings.Put(static_cast<std::uint8_t>(useLinear_));
    settings.Put(dummyMatrix_);
    bool ok = dx8::detail::WriteVersion(saver, "MIVR", kInterpolateSetVersion) && settings.Write(saver, "MIST") &&
              saver.SaveValue("MICN", static_cast<std::uint32_t>(tracks_.size()));
    for (std::size_t i = 0; ok && i < tracks_.size(); ++i) {
        const MatrixTrack& track = tracks_[i];
        dx8::detail::BlockWriter block;
        block.Put(static_cast<std::uint8_t>(track.hasName));
        block.PutString(track.hasName ? track.name : std::string());
        block.Put(track.parent);
        block.Put(track.rest);
        PutKeys(block, track.rotationKeys);
        PutKeys(block, track.scaleKeys);
        PutKeys(block, track.translationKeys);
        ok = block.Write(saver, "MIMX");
    }
    return ok && saver.Ok();
}

// Reads the record whole before it changes anything: a record that cannot be
// read leaves the set as it was and returns false (with a warning message).
bool Zyn_DX8_MatrixInterpolateSet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    const std::string name = GetChannelName();  // the base record sets it before the rest is checked
    auto fail = [&](const std::string& problem) {
        SetChannelName(name.c_str());
        dx8::detail::ReportLoadError(*this, kWhat, problem, loader);
        return false;
    };
    if (!Orn_Channel::LoadChannel(loader, group)) return fail("bad base channel record");
    std::string error;
    if (!dx8::detail::ReadVersion(loader, "MIVR", kInterpolateSetVersion, error)) return fail(error);

    Zyn_DX8_MatrixInterpolateSet loaded(*this);
    std::vector<std::uint8_t> block;
    if (loader.GetInfoIfTag("MIST")) {
        if (!dx8::detail::ReadBlock(loader, block)) return fail("settings chunk MIST is not a data block");
        dx8::detail::BlockReader in(block.data(), block.size());
        std::uint8_t looping = 0, noMovement = 0, linear = 0;
        if (!(in.Get(loaded.startFrame_) && in.Get(loaded.endFrame_) && in.Get(loaded.timeScale_) &&
              in.Get(loaded.timeShift_) && in.Get(looping) && in.Get(loaded.matrixMultNr_) && in.Get(noMovement) &&
              in.Get(linear) && in.Get(loaded.dummyMatrix_) && in.Done()))
            return fail("malformed settings chunk MIST");
        loaded.looping_ = looping != 0;
        loaded.noMovement_ = noMovement != 0;
        loaded.useLinear_ = linear != 0;
    }
    std::uint32_t count = 0;
    bool haveCount = false;
    if (!dx8::detail::ReadValueChunk(loader, "MICN", count, &haveCount)) return fail("malformed matrix count MICN");
    if (haveCount) {
        if (count > dx8::detail::BytesLeft(loader) / kMinMatrixChunk)
            return fail("matrix count " + std::to_string(count) + " exceeds the bytes left");
        loaded.tracks_.assign(count, MatrixTrack{});
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!loader.GetInfoIfTag("MIMX") || !dx8::detail::ReadBlock(loader, block))
                return fail("matrix " + std::to_string(i) + " of " + std::to_string(count) + " is missing");
            dx8::detail::BlockReader in(block.data(), block.size());
            MatrixTrack& track = loaded.tracks_[i];
            if (!ParseMatrix(in, track)) return fail("malformed matrix " + std::to_string(i));
            NormaliseTrack(track, static_cast<int>(i));
        }
    }
    if (!loader.Ok()) return fail("stream error");
    *this = std::move(loaded);
    TracksChanged();
    return true;
}
