// Registration of the outside channel types and the matrix interpolate set.
#include "host/dx8/dx8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/d3dx/arc.h"
#include "host/dx8/payload.h"

namespace tag = dx8::tag;

namespace dx8 {

namespace {

template <class T>
void Register(EngineInterface& engine, const GUID& type) {
    engine.RegisterType(
        detail::TypeRecord(type), [] { return static_cast<Orn_Channel*>(new T); }, "built-in");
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
// The record is described in dx8.h.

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

constexpr float kInfinity = std::numeric_limits<float>::infinity();

using d3dx_arc::Float4;
using d3dx_arc::ToFloat4;
using d3dx_arc::ToQuaternion;

// The first float frame f with f * 192 >= tick, in the exact arithmetic of
// the key search: frame f lies at or after the key exactly when f >= this.
float FirstFrameAtOrAfter(std::uint32_t tick) {
    const double target = tick;
    float f = static_cast<float>(target / dx8::kTicksPerFrame);
    while (static_cast<double>(f) * dx8::kTicksPerFrame < target) f = std::nextafter(f, kInfinity);
    for (float below = std::nextafter(f, -kInfinity); static_cast<double>(below) * dx8::kTicksPerFrame >= target;
         below = std::nextafter(f, -kInfinity))
        f = below;
    return f;
}

// Sets the frames an entry covers and its factor; `position` counts the keys
// at or before the entry (0: before the first key, n: at or after the last).
// False when the entry holds one value.
template <class Key, class Entry>
bool PlaceInterval(Entry& entry, const std::vector<Key>& keys, std::size_t position) {
    const std::size_t n = keys.size();
    entry.lo = position == 0 ? -kInfinity : FirstFrameAtOrAfter(keys[position - 1].tick);
    entry.hi = position == n ? kInfinity : FirstFrameAtOrAfter(keys[position].tick);
    if (position == 0 || position == n) return false;
    // t = (tick - a) / (b - a) with tick = 192 * frame, as
    // (frame - origin) * rate - bias where origin + bias / rate = a / 192.
    const double start = static_cast<double>(keys[position - 1].tick) / dx8::kTicksPerFrame;
    const double rate = dx8::kTicksPerFrame / (static_cast<double>(keys[position].tick) - keys[position - 1].tick);
    entry.origin = static_cast<float>(start);
    entry.rate = static_cast<float>(rate);
    entry.bias = static_cast<float>((start - entry.origin) * rate);
    return true;
}

template <class Entry>
std::vector<Entry> RotationTable(const std::vector<QuaternionKey>& keys, const D3DXQUATERNION& rest) {
    std::vector<Entry> table(keys.size() + 1);
    if (keys.empty()) {
        table[0].a = table[0].b = rest;
        return table;
    }
    for (std::size_t p = 0; p < table.size(); ++p) {
        Entry& e = table[p];
        if (!PlaceInterval(e, keys, p)) {
            e.a = e.b = keys[p == 0 ? 0 : p - 1].value;
            continue;
        }
        const D3DXQUATERNION& a = keys[p - 1].value;
        const D3DXQUATERNION& b = keys[p].value;
        // The shorter arc, decided on the exact dot product.
        double cosine = static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y +
                        static_cast<double>(a.z) * b.z + static_cast<double>(a.w) * b.w;
        const float sign = cosine < 0.0 ? -1.0f : 1.0f;
        cosine = std::min(std::fabs(cosine), 1.0);  // above 1 only by rounding or for non-unit keys
        e.a = a;
        e.b = D3DXQUATERNION(sign * b.x, sign * b.y, sign * b.z, sign * b.w);
        e.angle2 = d3dx_arc::ArcSquared(static_cast<float>(cosine));
        e.inverseSinc = 1.0f / d3dx_arc::Sinc(e.angle2);
    }
    return table;
}

void SetLanes(float (&lanes)[4], const D3DXVECTOR3& v) {
    lanes[0] = v.x;
    lanes[1] = v.y;
    lanes[2] = v.z;
}

Float4 Lanes(const float* lanes) {
    Float4 v;
    std::memcpy(&v, lanes, sizeof v);
    return v;
}

template <class Entry>
std::vector<Entry> VectorTable(const std::vector<VectorKey>& keys, const D3DXVECTOR3& rest) {
    std::vector<Entry> table(keys.size() + 1);
    if (keys.empty()) {
        SetLanes(table[0].a, rest);
        return table;
    }
    for (std::size_t p = 0; p < table.size(); ++p) {
        Entry& e = table[p];
        if (!PlaceInterval(e, keys, p)) {
            SetLanes(e.a, keys[p == 0 ? 0 : p - 1].value);
            continue;
        }
        const D3DXVECTOR3& a = keys[p - 1].value;
        const D3DXVECTOR3& b = keys[p].value;
        SetLanes(e.a, a);
        SetLanes(e.delta, D3DXVECTOR3(b.x - a.x, b.y - a.y, b.z - a.z));
    }
    return table;
}

// The entry of `table` that covers `frame`, when entry `at` does not: the
// one after it (a playing motion moves on by one) or the one a binary search
// finds.
template <class Entry>
[[gnu::noinline]] std::uint32_t Relocate(const std::vector<Entry>& table, float frame, std::uint32_t at) {
    if (at + 1 < table.size() && frame >= table[at + 1].lo && frame < table[at + 1].hi) return at + 1;
    // Entry p starts at key p - 1: the last entry whose start is at or before the frame.
    const auto end =
        std::partition_point(table.begin() + 1, table.end(), [frame](const Entry& e) { return e.lo <= frame; });
    return static_cast<std::uint32_t>(end - table.begin()) - 1;
}

template <class Entry>
const Entry& Locate(const std::vector<Entry>& table, float frame, std::uint32_t& at) {
    const Entry* entry = &table[at];
    if (frame >= entry->lo && frame < entry->hi) [[likely]]
        return *entry;
    at = Relocate(table, frame, at);
    return table[at];
}

template <class Key>
void PutKeys(velmora::BlockWriter& out, const std::vector<Key>& keys) {
    out.PutCount(keys.size());
    for (const Key& key : keys) {
        out.Put(key.tick);
        out.Put(key.value);
    }
}

template <class Key>
bool GetKeys(velmora::BlockReader& in, std::vector<Key>& keys) {
    std::uint32_t count = 0;
    if (!in.GetCount(count, sizeof(std::uint32_t) + sizeof(Key::value))) return false;
    keys.resize(count);
    for (Key& key : keys)
        if (!in.Get(key.tick) || !in.Get(key.value)) return false;
    return true;
}

bool ParseMatrix(velmora::BlockReader& in, MatrixTrack& track) {
    return in.GetBool(track.hasName) && in.GetString(track.name) && in.Get(track.parent) && in.Get(track.rest) &&
           GetKeys(in, track.rotationKeys) && GetKeys(in, track.scaleKeys) && GetKeys(in, track.translationKeys) &&
           in.Done();
}

}  // namespace

Zyn_DX8_MatrixInterpolateSet::Zyn_DX8_MatrixInterpolateSet() {
    dx8::detail::SetOwnType(*this, dx8::kMatrixInterpolateSetType);
}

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
        const MatrixTrack& track = tracks_[i];
        D3DXMatrixDecompose(&state.restScale, &state.restRotation, &state.restTranslation, &track.rest);
        state.current = state.restRotation;
        state.rotations = RotationTable<RotationInterval>(track.rotationKeys, state.restRotation);
        state.scales = VectorTable<VectorInterval>(track.scaleKeys, state.restScale);
        state.translations = VectorTable<VectorInterval>(track.translationKeys, state.restTranslation);
        SetLanes(state.restTranslationInterval.a, state.restTranslation);
        auto sameTicks = [](const auto& a, const auto& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                              [](const auto& x, const auto& y) { return x.tick == y.tick; });
        };
        state.sharedKeyTimes =
            sameTicks(track.rotationKeys, track.scaleKeys) && sameTicks(track.rotationKeys, track.translationKeys);
        if (state.sharedKeyTimes) {
            state.motions.resize(state.rotations.size());
            for (std::size_t p = 0; p < state.motions.size(); ++p) {
                MotionValues& m = state.motions[p];
                std::copy_n(state.scales[p].a, 4, m.scaleA);
                std::copy_n(state.scales[p].delta, 4, m.scaleDelta);
                std::copy_n(state.translations[p].a, 4, m.moveA);
                std::copy_n(state.translations[p].delta, 4, m.moveDelta);
            }
            state.scales.clear();
            state.scales.shrink_to_fit();
            state.translations.clear();
            state.translations.shrink_to_fit();
        }
    }
}

inline void Zyn_DX8_MatrixInterpolateSet::EnsureEvalState() {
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
// used as given; NaN counts as frame 0, infinities as the largest finite
// frames. The dummy matrix for an index that names no matrix.
//
// Each track looks up its interval again only when the frame leaves the one
// it was in; inside it an evaluation is the factor's multiply-add and the
// interpolation proper (single precision, no division).
D3DXMATRIX Zyn_DX8_MatrixInterpolateSet::GetMatrixFromTime(float frame, int i) {
    if (static_cast<std::size_t>(i) >= tracks_.size()) return dummyMatrix_;  // also every negative i
    EnsureEvalState();
    const MatrixTrack& track = tracks_[static_cast<std::size_t>(i)];
    EvalState& state = eval_[static_cast<std::size_t>(i)];
    constexpr float kLargest = std::numeric_limits<float>::max();
    const float f = std::isnan(frame) ? 0.0f : std::clamp(frame, -kLargest, kLargest);

    const RotationInterval& r = Locate(state.rotations, f, state.rotationAt);
    const float tr = (f - r.origin) * r.rate - r.bias;
    Float4 q;
    if (!useLinear_) {
        // Both weights at once: s * sinc(s theta) / sinc(theta) for s = 1 - t and t.
        const Float4 st = {1.0f - tr, tr, 0.0f, 0.0f};
        const Float4 k = st * d3dx_arc::Sinc(st * st * r.angle2) * r.inverseSinc;
        q = k[0] * ToFloat4(r.a) + k[1] * ToFloat4(r.b);
    } else {
        const Float4 a = ToFloat4(r.a);
        q = a + tr * (ToFloat4(r.b) - a);
        const Float4 square = q * q;
        const float norm = (square[0] + square[1]) + (square[2] + square[3]);
        if (norm > 0.0f && norm <= kLargest) q *= 1.0f / std::sqrt(norm);
        else q = Float4{0.0f, 0.0f, 0.0f, 1.0f};
    }

    // Tracks keyed at the same ticks (the usual case) follow the rotation's
    // entry and factor.
    const float *scaleA, *scaleDelta, *moveA, *moveDelta;
    float ts, tp;
    if (state.sharedKeyTimes) {
        const MotionValues& m = state.motions[state.rotationAt];
        scaleA = m.scaleA;
        scaleDelta = m.scaleDelta;
        moveA = m.moveA;
        moveDelta = m.moveDelta;
        ts = tp = tr;
    } else {
        const VectorInterval& s = Locate(state.scales, f, state.scaleAt);
        const VectorInterval& p = Locate(state.translations, f, state.translationAt);
        scaleA = s.a;
        scaleDelta = s.delta;
        moveA = p.a;
        moveDelta = p.delta;
        ts = (f - s.origin) * s.rate - s.bias;
        tp = (f - p.origin) * p.rate - p.bias;
    }
    if (noMovement_ && track.parent < 0) {
        moveA = state.restTranslationInterval.a;
        moveDelta = state.restTranslationInterval.delta;
    }
    const Float4 scale = Lanes(scaleA) + ts * Lanes(scaleDelta);

    state.current = ToQuaternion(q);
    // Scale * rotation * translation: the rotation's rows scaled, the
    // translation in the fourth row. With q2 = 2q, row 0 of the rotation is
    // (1 - y 2y - z 2z, x 2y + w 2z, x 2z - w 2y), rows 1 and 2 alike: each
    // row is a constant plus two products of rearranged lanes with signs.
    using Int4 = int __attribute__((vector_size(16)));
    constexpr Int4 kXyz = {-1, -1, -1, 0};  // keeps the fourth column 0 whatever q holds
    const Float4 q2 = q + q;
    auto row = [&](Float4 one, Float4 a, Float4 b, Float4 signA, Float4 signB, float k) {
        const Float4 r = (one + a * signA + b * signB) * k;
        return std::bit_cast<Float4>(std::bit_cast<Int4>(r) & kXyz);
    };
#define VELMORA_LANES(v, i, j, k) __builtin_shufflevector(v, v, i, j, k, 3)
    const Float4 rows[4] = {
        row(Float4{1, 0, 0, 0}, VELMORA_LANES(q, 1, 0, 0) * VELMORA_LANES(q2, 1, 1, 2),
            VELMORA_LANES(q, 2, 3, 3) * VELMORA_LANES(q2, 2, 2, 1), Float4{-1, 1, 1, 0}, Float4{-1, 1, -1, 0},
            scale[0]),
        row(Float4{0, 1, 0, 0}, VELMORA_LANES(q, 0, 0, 1) * VELMORA_LANES(q2, 1, 0, 2),
            VELMORA_LANES(q, 3, 2, 3) * VELMORA_LANES(q2, 2, 2, 0), Float4{1, -1, 1, 0}, Float4{-1, -1, 1, 0},
            scale[1]),
        row(Float4{0, 0, 1, 0}, VELMORA_LANES(q, 0, 1, 0) * VELMORA_LANES(q2, 2, 2, 0),
            VELMORA_LANES(q, 3, 3, 1) * VELMORA_LANES(q2, 1, 0, 1), Float4{1, 1, -1, 0}, Float4{1, -1, -1, 0},
            scale[2]),
        Lanes(moveA) + tp * Lanes(moveDelta),
    };
#undef VELMORA_LANES
    D3DXMATRIX out;
    std::memcpy(&out, rows, sizeof out);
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
    if (i == static_cast<int>(tracks_.size())) tracks_.push_back(std::move(copy));
    else tracks_[static_cast<std::size_t>(i)] = std::move(copy);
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
    // Against its own tracks, as GetMatrixFromTime: the state it reads is theirs.
    if (static_cast<std::size_t>(i) >= tracks_.size()) return D3DXQUATERNION();  // also every negative i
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
    velmora::BlockWriter settings;
    settings.Put(startFrame_);
    settings.Put(endFrame_);
    settings.Put(timeScale_);
    settings.Put(timeShift_);
    settings.Put(static_cast<std::uint8_t>(looping_));
    settings.Put(matrixMultNr_);
    settings.Put(static_cast<std::uint8_t>(noMovement_));
    settings.Put(static_cast<std::uint8_t>(useLinear_));
    settings.Put(dummyMatrix_);
    bool ok = dx8::detail::WriteVersion(saver, tag::kInterpolateSetVersion, kInterpolateSetVersion) &&
              settings.Write(saver, tag::kInterpolateSetSettings) &&
              saver.SaveValue(tag::kInterpolateSetMatrixCount, static_cast<std::uint32_t>(tracks_.size()));
    for (std::size_t i = 0; ok && i < tracks_.size(); ++i) {
        const MatrixTrack& track = tracks_[i];
        velmora::BlockWriter block;
        block.Put(static_cast<std::uint8_t>(track.hasName));
        block.PutString(track.hasName ? track.name : std::string());
        block.Put(track.parent);
        block.Put(track.rest);
        PutKeys(block, track.rotationKeys);
        PutKeys(block, track.scaleKeys);
        PutKeys(block, track.translationKeys);
        ok = block.Write(saver, tag::kInterpolateSetMatrix);
    }
    return ok && saver.Ok();
}

// Reads the record whole before it changes anything: a record that cannot be
// read leaves the set as it was and returns false (with a warning message).
bool Zyn_DX8_MatrixInterpolateSet::LoadChannel(OrnFileLoader& loader, Orn_ChannelGroup* group) {
    dx8::detail::RecordLoad load(*this, loader, kWhat);
    if (!load.Open(group, tag::kInterpolateSetVersion, kInterpolateSetVersion)) return false;

    Zyn_DX8_MatrixInterpolateSet loaded(*this);
    std::vector<std::uint8_t> block;
    if (loader.GetInfoIfTag(tag::kInterpolateSetSettings)) {
        if (!velmora::ReadBlock(loader, block)) return load.Fail("settings chunk MIST is not a data block");
        velmora::BlockReader in(block.data(), block.size());
        std::uint8_t looping = 0, noMovement = 0, linear = 0;
        if (!(in.Get(loaded.startFrame_) && in.Get(loaded.endFrame_) && in.Get(loaded.timeScale_) &&
              in.Get(loaded.timeShift_) && in.Get(looping) && in.Get(loaded.matrixMultNr_) && in.Get(noMovement) &&
              in.Get(linear) && in.Get(loaded.dummyMatrix_) && in.Done()))
            return load.Fail("malformed settings chunk MIST");
        loaded.looping_ = looping != 0;
        loaded.noMovement_ = noMovement != 0;
        loaded.useLinear_ = linear != 0;
    }
    std::uint32_t count = 0;
    bool haveCount = false;
    if (!velmora::ReadValueChunk(loader, tag::kInterpolateSetMatrixCount, count, &haveCount))
        return load.Fail("malformed matrix count MICN");
    if (haveCount) {
        if (count > velmora::BytesLeft(loader) / kMinMatrixChunk)
            return load.Fail("matrix count " + std::to_string(count) + " exceeds the bytes left");
        loaded.tracks_.assign(count, MatrixTrack{});
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!loader.GetInfoIfTag(tag::kInterpolateSetMatrix) || !velmora::ReadBlock(loader, block))
                return load.Fail("matrix " + std::to_string(i) + " of " + std::to_string(count) + " is missing");
            velmora::BlockReader in(block.data(), block.size());
            MatrixTrack& track = loaded.tracks_[i];
            if (!ParseMatrix(in, track)) return load.Fail("malformed matrix " + std::to_string(i));
            NormaliseTrack(track, static_cast<int>(i));
        }
    }
    if (!load.Finish()) return false;
    *this = std::move(loaded);
    TracksChanged();
    return true;
}
