// Registration of the outside channel types and the matrix interpolate set.
#include "host/dx8/dx8.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include "host/d3dx/arc.h"
#include "host/dx8/compressed.h"
#include "host/dx8/payload.h"
#include "host/dx8/spans.h"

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

using d3dx_arc::ToFloat4;
using d3dx_arc::ToQuaternion;
using d3dx_simd::Float4;
using d3dx_simd::Int4;
using d3dx_simd::Transpose;
using dx8::spans::EarlierKey;
using dx8::spans::LaterKey;
using dx8::spans::Locate;
using dx8::spans::SampleFrame;
using dx8::spans::WholeTicks;

// Sets the factor of a span; `position` counts the keys at or before the
// span (0: before the first key, n: at or after the last).
template <class Key, class Entry>
void PlaceSpan(Entry& entry, const std::vector<Key>& keys, std::size_t position) {
    if (position == 0 || position == keys.size()) return;
    // t = (tick - a) / (b - a) with tick = 192 * frame, as
    // (frame - origin) * rate - bias where origin + bias / rate = a / 192.
    const double start = static_cast<double>(keys[position - 1].tick) / dx8::kTicksPerFrame;
    const double rate = dx8::kTicksPerFrame / (static_cast<double>(keys[position].tick) - keys[position - 1].tick);
    entry.origin = static_cast<float>(start);
    entry.rate = static_cast<float>(rate);
    entry.bias = static_cast<float>((start - entry.origin) * rate);
}

// n + 1 spans for n keys (one for none).
template <class Entry, class Key>
std::vector<Entry> SpanTable(const std::vector<Key>& keys) {
    std::vector<Entry> table(keys.size() + 1);
    for (std::size_t p = 1; p < keys.size(); ++p) PlaceSpan(table[p], keys, p);
    return table;
}

template <class Entry>
std::vector<Entry> RotationTable(const std::vector<QuaternionKey>& keys) {
    auto table = SpanTable<Entry>(keys);
    for (std::size_t p = 1; p < keys.size(); ++p) {
        const D3DXQUATERNION& a = keys[p - 1].value;
        const D3DXQUATERNION& b = keys[p].value;
        // The shorter arc, decided on the exact dot product.
        double cosine = static_cast<double>(a.x) * b.x + static_cast<double>(a.y) * b.y +
                        static_cast<double>(a.z) * b.z + static_cast<double>(a.w) * b.w;
        const bool negated = cosine < 0.0;
        cosine = std::min(std::fabs(cosine), 1.0);  // above 1 only by rounding or for non-unit keys
        const float angle2 = d3dx_arc::ArcSquared(static_cast<float>(cosine));
        table[p].angle2 = negated ? -angle2 : angle2;
        table[p].inverseSinc = dx8::spans::InverseSinc(angle2);
    }
    return table;
}

// A vector between two 16-byte words of one word and x, y, z (a VectorKey,
// or a vector of a played key): at factor t, x, y, z and a fourth lane of 1.
inline Float4 VectorBetween(const void* from, const void* to, float t) {
    // The first word's lane cleared (its bits are no number to compute with),
    // the interpolation in lanes 1 to 3, then moved down.
    auto value = [](const void* at) {
        Int4 v;
        std::memcpy(&v, at, sizeof v);
        return std::bit_cast<Float4>(v & Int4{0, -1, -1, -1});
    };
    const Float4 a = value(from);
    const Float4 b = value(to);
    const Float4 r = a + t * (b - a);
    return __builtin_shufflevector(r, Float4{1.0f, 1.0f, 1.0f, 1.0f}, 1, 2, 3, 4);
}

// Whether a matrix's keys (key times shared by its tracks) can be held as
// played keys: rotation keys, on whole frames, evenly spaced, their frames
// whole numbers in float.
bool HoldsPlayed(const MatrixTrack& track) {
    const auto& keys = track.rotationKeys;
    if (keys.empty() || keys.front().tick % dx8::kTicksPerFrame != 0) return false;
    if (keys.back().tick / dx8::kTicksPerFrame > (std::uint32_t{1} << 24)) return false;
    const std::uint32_t step = keys.size() > 1 ? keys[1].tick - keys[0].tick : 0;
    if (keys.size() > 1 && (step == 0 || step % dx8::kTicksPerFrame != 0)) return false;
    for (std::size_t k = 1; k < keys.size(); ++k)
        if (keys[k].tick - keys[k - 1].tick != step) return false;
    return true;
}

// The played keys of a matrix HoldsPlayed accepts: its spans as
// RotationTable and PlaceSpan make them.
template <class Played, class RotationSpan>
Played MakePlayed(const MatrixTrack& track) {
    using Key = std::remove_const_t<typename decltype(Played::keys)::element_type>;
    Played played;
    const auto& keys = track.rotationKeys;
    const std::size_t n = keys.size();
    played.count = static_cast<std::uint32_t>(n);
    played.firstTick = keys.front().tick;
    played.step = n > 1 ? keys[1].tick - keys[0].tick : 0;
    played.scale = !track.scaleKeys.empty();
    played.translation = !track.translationKeys.empty();
    const auto spans = RotationTable<RotationSpan>(keys);
    if (n > 1) played.rate = spans[1].rate;
    std::shared_ptr<Key[]> held = std::make_shared<Key[]>(n);  // one block with its count
    for (std::size_t k = 0; k < n; ++k) {
        Key& key = held[k];
        key.rotation = keys[k].value;
        if (played.scale) key.scale = track.scaleKeys[k].value;
        if (played.translation) key.translation = track.translationKeys[k].value;
        if (k > 0) key.angle2 = spans[k].angle2;
    }
    played.keys = std::move(held);
    return played;
}

// x, y, z and a fourth lane of `w`.
Float4 Lanes(const D3DXVECTOR3& v, float w) { return Float4{v.x, v.y, v.z, w}; }

// A vector track at factor t of span p: the rest value without keys; x, y,
// z and a fourth lane of 1.
inline Float4 VectorAt(const std::vector<VectorKey>& keys, std::size_t p, float t, const D3DXVECTOR3& rest) {
    if (keys.empty()) return Lanes(rest, 1.0f);
    // A key is 16 bytes (tick, x, y, z): one load, then x, y, z and 1.
    static_assert(sizeof(VectorKey) == 4 * sizeof(float) && offsetof(VectorKey, value) == sizeof(float));
    return VectorBetween(&keys[EarlierKey(p)], &keys[LaterKey(p, keys.size())], t);
}

// The slerp constants of a rotation span.
struct Arc {
    float angle2, inverseSinc;
};

// The rotation span of one matrix at frame f (already made finite; `ticks`
// is f * 192), found from `cursor` (the spans last used by this reader): its
// index, factor and end keys, the later one on the shorter arc.
template <class State>
[[gnu::always_inline]] inline Arc RotationEnds(const State& state, const MatrixTrack& track, float f,
                                               std::int64_t ticks, dx8::SampleCursor& cursor, std::size_t& p, float& t,
                                               Float4& a, Float4& b) {
    if (state.played) {
        const auto& played = state.played;
        const std::size_t n = played.count;
        p = dx8::spans::LocatePlayed(played, ticks, cursor.rotation);
        const dx8::spans::Factor span = dx8::spans::PlayedFactor(played, p);
        t = (f - span.origin) * span.rate - span.bias;
        a = ToFloat4(played.keys[EarlierKey(p)].rotation);
        b = ToFloat4(played.keys[LaterKey(p, n)].rotation);
        if (p == 0 || p == n) return Arc{0.0f, 1.0f};
        const float angle2 = played.keys[p].angle2;
        if (std::signbit(angle2)) b = -b;
        return Arc{angle2, dx8::spans::InverseSinc(angle2)};
    }
    p = Locate(track.rotationKeys, ticks, cursor.rotation);
    if (track.rotationKeys.empty()) {
        // The one span of a track without keys (no table is kept for it).
        const typename decltype(state.rotations)::value_type none;
        t = (f - none.origin) * none.rate - none.bias;
        a = b = ToFloat4(state.restRotation);
        return Arc{none.angle2, none.inverseSinc};
    }
    const auto& r = state.rotations[p];
    t = (f - r.origin) * r.rate - r.bias;
    a = ToFloat4(track.rotationKeys[EarlierKey(p)].value);
    b = ToFloat4(track.rotationKeys[LaterKey(p, track.rotationKeys.size())].value);
    if (std::signbit(r.angle2)) b = -b;
    return Arc{r.angle2, r.inverseSinc};
}

// Scale and translation of one matrix at frame f; tracks keyed at the same
// ticks as the rotation (the usual case) follow its span p and factor t.
template <class State>
[[gnu::always_inline]] inline void VectorParts(const State& state, const MatrixTrack& track, float f,
                                               std::int64_t ticks, std::size_t p, float t, dx8::SampleCursor& cursor,
                                               bool noMovement, Float4& scale, Float4& translation) {
    if (state.played) {
        const auto& played = state.played;
        const auto& from = played.keys[EarlierKey(p)];
        const auto& to = played.keys[LaterKey(p, played.count)];
        static_assert(sizeof from.scale + sizeof(float) == sizeof(Float4));
        scale = played.scale ? VectorBetween(&from.angle2, &to.angle2, t) : Lanes(state.restScale, 1.0f);
        translation = played.translation ? VectorBetween(&from.scale.z, &to.scale.z, t)
                                         : Lanes(state.restTranslation, 1.0f);
    } else if (state.sharedKeyTimes) {
        scale = VectorAt(track.scaleKeys, p, t, state.restScale);
        translation = VectorAt(track.translationKeys, p, t, state.restTranslation);
    } else {
        const auto& scales = state.scaleTranslationSpans->scales;
        const auto& translations = state.scaleTranslationSpans->translations;
        const std::size_t ps = Locate(track.scaleKeys, ticks, cursor.scale);
        const std::size_t pm = Locate(track.translationKeys, ticks, cursor.translation);
        const auto& s = scales[ps];
        const auto& m = translations[pm];
        scale = VectorAt(track.scaleKeys, ps, (f - s.origin) * s.rate - s.bias, state.restScale);
        translation = VectorAt(track.translationKeys, pm, (f - m.origin) * m.rate - m.bias, state.restTranslation);
    }
    if (noMovement && track.parent < 0) translation = Lanes(state.restTranslation, 1.0f);
}

// Scale, rotation and translation of one matrix at frame f (already made
// finite), found from `cursor` (the spans last used by this reader).
template <class State>
[[gnu::always_inline]] inline void SampleTrack(const State& state, const MatrixTrack& track, float f,
                                               dx8::SampleCursor& cursor, bool linear, bool noMovement, Float4& scale,
                                               Float4& q, Float4& translation) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    const std::int64_t ticks = WholeTicks(f);
    std::size_t p;
    float tr;
    Float4 a, b;
    const auto& r = RotationEnds(state, track, f, ticks, cursor, p, tr, a, b);
    // Scale and translation first: their loads and arithmetic go on while the
    // slerp weights' polynomial is worked out.
    VectorParts(state, track, f, ticks, p, tr, cursor, noMovement, scale, translation);
    if (!linear) {
        // Both weights at once: s * sinc(s theta) / sinc(theta) for s = 1 - t and t.
        const Float4 st = {1.0f - tr, tr, 0.0f, 0.0f};
        const Float4 k = st * d3dx_arc::Sinc(st * st * std::fabs(r.angle2)) * r.inverseSinc;
        q = k[0] * a + k[1] * b;
    } else {
        q = a + tr * (b - a);
        const Float4 square = q * q;
        const float norm = (square[0] + square[1]) + (square[2] + square[3]);
        if (norm > 0.0f && norm <= kLargest) q *= 1.0f / std::sqrt(norm);
        else q = Float4{0.0f, 0.0f, 0.0f, 1.0f};
    }
}

// SampleTrack with slerp for four matrices at once, matrices which(0) to
// which(3): the spans and keys looked up matrix by matrix, the slerp weights
// of all four in two polynomial evaluations. Lane by lane the same
// operations.
template <class State, class Which>
[[gnu::always_inline]] inline void SampleFour(const State* states, const MatrixTrack* tracks, Which which, float f,
                                              dx8::SampleCursor* cursors, bool noMovement, dx8::BoneSample* out) {
    const std::int64_t ticks = WholeTicks(f);
    Float4 t, angle2, inverseSinc, a[4], b[4];
    for (int lane = 0; lane < 4; ++lane) {
        const std::size_t i = which(lane);
        std::size_t p;
        float tr;
        const auto& r = RotationEnds(states[i], tracks[i], f, ticks, cursors[i], p, tr, a[lane], b[lane]);
        t[lane] = tr;
        angle2[lane] = std::fabs(r.angle2);
        inverseSinc[lane] = r.inverseSinc;
        Float4 scale, translation;
        VectorParts(states[i], tracks[i], f, ticks, p, tr, cursors[i], noMovement, scale, translation);
        std::memcpy(out[i].scale, &scale, sizeof scale);
        std::memcpy(out[i].translation, &translation, sizeof translation);
    }
    const Float4 s = 1.0f - t;
    const Float4 ka = s * d3dx_arc::Sinc(s * s * angle2) * inverseSinc;
    const Float4 kb = t * d3dx_arc::Sinc(t * t * angle2) * inverseSinc;
    // Each lane's two weights spread over its four components.
    for (int lane = 0; lane < 4; ++lane) {
        const Float4 q = ka[lane] * a[lane] + kb[lane] * b[lane];
        std::memcpy(out[which(lane)].rotation, &q, sizeof q);
    }
}

// Scale * rotation * translation: the rotation's rows scaled, the
// translation in the fourth row.
[[gnu::always_inline]] inline D3DXMATRIX Compose(const Float4& scale, const Float4& q, const Float4& translation) {
    Float4 rows[4];
    d3dx_simd::ScaledRotationRows(scale, q, translation, rows);
    D3DXMATRIX out;
    std::memcpy(&out, rows, sizeof out);
    return out;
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
void Zyn_DX8_MatrixInterpolateSet::TracksChanged() {
    velmora::NoteChannelEdit();
    eval_.clear();
}

void Zyn_DX8_MatrixInterpolateSet::RebuildEvalState() {
    RestoreKeys();
    eval_.assign(tracks_.size(), EvalState{});
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        EvalState& state = eval_[i];
        const MatrixTrack& track = tracks_[i];
        D3DXMatrixDecompose(&state.restScale, &state.restRotation, &state.restTranslation, &track.rest);
        state.current = state.restRotation;
        // A track without rotation keys (a reference pose) keeps no table.
        if (!track.rotationKeys.empty()) state.rotations = RotationTable<RotationSpan>(track.rotationKeys);
        auto sameTicks = [](const auto& a, const auto& b) {
            return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                              [](const auto& x, const auto& y) { return x.tick == y.tick; });
        };
        // A track without keys follows any span: its value is the rest value.
        auto follows = [&](const std::vector<VectorKey>& keys) {
            return keys.empty() || sameTicks(track.rotationKeys, keys);
        };
        state.sharedKeyTimes = follows(track.scaleKeys) && follows(track.translationKeys);
        if (state.sharedKeyTimes && HoldsPlayed(track)) {
            state.played = MakePlayed<PlayedKeys, RotationSpan>(track);
            std::vector<RotationSpan>().swap(state.rotations);
            std::vector<QuaternionKey>().swap(tracks_[i].rotationKeys);
            std::vector<VectorKey>().swap(tracks_[i].scaleKeys);
            std::vector<VectorKey>().swap(tracks_[i].translationKeys);
            keysReleased_ = true;
        }
        if (!state.sharedKeyTimes) {
            auto spans = std::make_shared<VectorSpans>();
            spans->scales = SpanTable<Span>(track.scaleKeys);
            spans->translations = SpanTable<Span>(track.translationKeys);
            state.scaleTranslationSpans = std::move(spans);
        }
    }
}

// The keys the tables of played matrices hold back into their tracks, as
// they were (the tables stay).
void Zyn_DX8_MatrixInterpolateSet::RestoreKeys() const {
    if (!keysReleased_) return;
    FillKeys(tracks_);
    keysReleased_ = false;
}

void Zyn_DX8_MatrixInterpolateSet::FillKeys(std::vector<MatrixTrack>& tracks) const {
    for (std::size_t i = 0; i < eval_.size() && i < tracks.size(); ++i) {
        if (!eval_[i].played) continue;
        const PlayedKeys& played = eval_[i].played;
        MatrixTrack& track = tracks[i];
        const std::size_t n = played.count;
        track.rotationKeys.resize(n);
        track.scaleKeys.resize(played.scale ? n : 0);
        track.translationKeys.resize(played.translation ? n : 0);
        for (std::size_t k = 0; k < n; ++k) {
            const auto tick = static_cast<std::uint32_t>(dx8::spans::PlayedTick(played, k));
            const PlayedKey& key = played.keys[k];
            track.rotationKeys[k] = QuaternionKey{tick, key.rotation};
            if (played.scale) track.scaleKeys[k] = VectorKey{tick, key.scale};
            if (played.translation) track.translationKeys[k] = VectorKey{tick, key.translation};
        }
    }
}

const dx8::MatrixTrack* Zyn_DX8_MatrixInterpolateSet::Track(int i) const {
    return i >= 0 && i < static_cast<int>(tracks_.size()) ? &tracks_[static_cast<std::size_t>(i)] : nullptr;
}

const Zyn_DX8_MatrixInterpolateSet::PlayedKeys* Zyn_DX8_MatrixInterpolateSet::ReleasedKeys(int i) const {
    if (!keysReleased_ || i < 0 || static_cast<std::size_t>(i) >= eval_.size()) return nullptr;
    const PlayedKeys& played = eval_[static_cast<std::size_t>(i)].played;
    return played ? &played : nullptr;
}

// Prepares the evaluation caches of the current tracks.
void Zyn_DX8_MatrixInterpolateSet::DoDependencyInit() { RebuildEvalState(); }

const dx8::MatrixTrack* Zyn_DX8_MatrixInterpolateSet::GetTrack(int i) const {
    RestoreKeys();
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

namespace {

// GetMatrixFromTime and SampleMatrices, each built twice (see
// d3dx_simd::HasAvx2), chosen once when the library is loaded.
#if defined(__x86_64__)
const bool kUseAvx2 = d3dx_simd::HasAvx2();
#endif

// Matrix i of GetMatrixFromTime (frame f already made finite), with the
// set's own cursor; its rotation becomes the latest one.
template <class State>
[[gnu::always_inline]] inline D3DXMATRIX SampleMatrixSteps(State& state, const MatrixTrack& track, float f, bool linear,
                                                           bool noMovement) {
    Float4 scale, q, translation;
    SampleTrack(state, track, f, state.cursor, linear, noMovement, scale, q, translation);
    state.current = ToQuaternion(q);
    return Compose(scale, q, translation);
}

template <class State>
D3DXMATRIX SampleMatrix(State& state, const MatrixTrack& track, float f, bool linear, bool noMovement) {
    return SampleMatrixSteps(state, track, f, linear, noMovement);
}

#if defined(__x86_64__)
template <class State>
[[gnu::target("avx2")]] D3DXMATRIX SampleMatrixAvx2(State& state, const MatrixTrack& track, float f, bool linear,
                                                    bool noMovement) {
    return SampleMatrixSteps(state, track, f, linear, noMovement);
}
#endif

}  // namespace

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
// interpolation proper (single precision; one division for the slerp's
// inverse sinc where a matrix holds its keys as played keys).
D3DXMATRIX Zyn_DX8_MatrixInterpolateSet::GetMatrixFromTime(float frame, int i) {
    if (static_cast<std::size_t>(i) >= tracks_.size()) return dummyMatrix_;  // also every negative i
    if (compressed_) return CompressedMatrixFromTime(frame, static_cast<std::size_t>(i));
    EnsureEvalState();
    EvalState& state = eval_[static_cast<std::size_t>(i)];
    const MatrixTrack& track = tracks_[static_cast<std::size_t>(i)];
#if defined(__x86_64__)
    if (kUseAvx2) return SampleMatrixAvx2(state, track, SampleFrame(frame), useLinear_, noMovement_);
#endif
    return SampleMatrix(state, track, SampleFrame(frame), useLinear_, noMovement_);
}

namespace {

// The loop of SampleMatrices over matrices 0 to n - 1 (frame f already made
// finite), four at a time.
template <class State>
[[gnu::always_inline]] inline void SampleAll(const State* states, const MatrixTrack* tracks, std::size_t n, float f,
                                             dx8::SampleCursor* cursors, dx8::BoneSample* out, const std::uint8_t* only,
                                             bool linear, bool noMovement) {
    auto one = [&](std::size_t i) {
        Float4 scale, q, translation;
        SampleTrack(states[i], tracks[i], f, cursors[i], linear, noMovement, scale, q, translation);
        dx8::BoneSample& sample = out[i];
        std::memcpy(sample.scale, &scale, sizeof sample.scale);
        std::memcpy(sample.rotation, &q, sizeof sample.rotation);
        std::memcpy(sample.translation, &translation, sizeof sample.translation);
    };
    if (!only || linear) {
        const auto inOrder = [](int lane) { return static_cast<std::size_t>(lane); };
        std::size_t i = 0;
        for (; !linear && i + 4 <= n; i += 4)
            SampleFour(&states[i], &tracks[i], inOrder, f, &cursors[i], noMovement, &out[i]);
        for (; i < n; ++i)
            if (!only || only[i]) one(i);
        return;
    }
    // The wanted matrices four at a time wherever they lie (a mask of every
    // other bone still fills all four lanes), the last few one by one.
    std::size_t which[4];
    int count = 0;
    const auto gathered = [&which](int lane) { return which[lane]; };
    for (std::size_t i = 0; i < n; ++i) {
        if (!only[i]) continue;
        which[count++] = i;
        if (count == 4) {
            SampleFour(states, tracks, gathered, f, cursors, noMovement, out);
            count = 0;
        }
    }
    for (int k = 0; k < count; ++k) one(which[k]);
}

// The same loop built twice (see d3dx_simd::HasAvx2), chosen as
// GetMatrixFromTime is.

template <class State>
void SampleAllPortable(const State* states, const MatrixTrack* tracks, std::size_t n, float f,
                       dx8::SampleCursor* cursors, dx8::BoneSample* out, const std::uint8_t* only, bool linear,
                       bool noMovement) {
    SampleAll(states, tracks, n, f, cursors, out, only, linear, noMovement);
}

#if defined(__x86_64__)
template <class State>
[[gnu::target("avx2")]] void SampleAllAvx2(const State* states, const MatrixTrack* tracks, std::size_t n, float f,
                                           dx8::SampleCursor* cursors, dx8::BoneSample* out, const std::uint8_t* only,
                                           bool linear, bool noMovement) {
    SampleAll(states, tracks, n, f, cursors, out, only, linear, noMovement);
}

#endif

}  // namespace

// The same values as GetMatrixFromTime, for matrices 0 to count - 1, with the
// caller's cursors; the set's own cursors and latest rotations stay as they are.
void Zyn_DX8_MatrixInterpolateSet::SampleMatrices(float frame, int count, dx8::SampleCursor* cursors,
                                                  dx8::BoneSample* out, const std::uint8_t* only) {
    EnsureEvalState();
    const float f = SampleFrame(frame);
    const auto n = static_cast<std::size_t>(std::clamp(count, 0, static_cast<int>(tracks_.size())));
    if (compressed_) return compressed_->Sample(f, n, cursors, out, only, useLinear_, noMovement_);
#if defined(__x86_64__)
    if (kUseAvx2) {
        SampleAllAvx2(eval_.data(), tracks_.data(), n, f, cursors, out, only, useLinear_, noMovement_);
        return;
    }
#endif
    SampleAllPortable(eval_.data(), tracks_.data(), n, f, cursors, out, only, useLinear_, noMovement_);
}

bool Zyn_DX8_MatrixInterpolateSet::IsValidMatrix(int i) { return i >= 0 && i < static_cast<int>(tracks_.size()); }

// Appends a matrix without keys; returns its index. A null name gives an
// unnamed matrix; a parent that is not an earlier matrix is stored as -1.
int Zyn_DX8_MatrixInterpolateSet::CreateMotionFrame(const char* name, int parent, const D3DXMATRIX& rest) {
    Decompress();
    RestoreKeys();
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
    Decompress();
    RestoreKeys();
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
    bool any = compressed_ && compressed_->KeyTickRange(lowest, highest);
    auto scan = [&](const auto& keys) {
        if (keys.empty()) return;
        any = true;
        lowest = std::min(lowest, keys.front().tick);
        highest = std::max(highest, keys.back().tick);
    };
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        const MatrixTrack& track = tracks_[i];
        scan(track.rotationKeys);
        scan(track.scaleKeys);
        scan(track.translationKeys);
        if (const PlayedKeys* played = ReleasedKeys(static_cast<int>(i))) {
            any = true;  // every played matrix has keys
            lowest = std::min(lowest, played->firstTick);
            highest = std::max(highest, static_cast<std::uint32_t>(dx8::spans::PlayedTick(*played, played->count - 1)));
        }
    }
    startFrame_ = any ? static_cast<float>(static_cast<double>(lowest) / dx8::kTicksPerFrame) : 0.0f;
    endFrame_ = any ? static_cast<float>(static_cast<double>(highest) / dx8::kTicksPerFrame) : 0.0f;
}

int Zyn_DX8_MatrixInterpolateSet::GetMatrixCount() { return static_cast<int>(tracks_.size()); }

// The name of matrix i; null for an unnamed matrix and outside the set.
const char* Zyn_DX8_MatrixInterpolateSet::GetMatrixName(int i) {
    const MatrixTrack* track = Track(i);
    return track && track->hasName ? track->name.c_str() : nullptr;
}

// The matrix returned for an index that names no matrix (identity by default).
D3DXMATRIX Zyn_DX8_MatrixInterpolateSet::GetDummyMatrix() { return dummyMatrix_; }
void Zyn_DX8_MatrixInterpolateSet::SetDummyMatrix(const D3DXMATRIX& matrix) {
    velmora::NoteChannelEdit();
    dummyMatrix_ = matrix;
}

// The number of rotation keys of matrix i (0 outside the set).
int Zyn_DX8_MatrixInterpolateSet::GetKeyCount(int i) {
    const MatrixTrack* track = Track(i);
    if (const PlayedKeys* played = ReleasedKeys(i)) return static_cast<int>(played->count);
    if (track && compressed_) return compressed_->RotationKeyCount(static_cast<std::size_t>(i));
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
void Zyn_DX8_MatrixInterpolateSet::SetMatrixNoMovement(bool noMovement) {
    velmora::NoteChannelEdit();
    noMovement_ = noMovement;
}

// Moving a set within an editor's list has no meaning here: these do nothing.
void Zyn_DX8_MatrixInterpolateSet::MoveSetDown() {}
void Zyn_DX8_MatrixInterpolateSet::MoveSetUp() {}

// With linear calculation on, rotations interpolate by normalised linear
// interpolation instead of slerp (off by default).
void Zyn_DX8_MatrixInterpolateSet::SetUseLinearCalculation(bool linear) {
    velmora::NoteChannelEdit();
    useLinear_ = linear;
}
bool Zyn_DX8_MatrixInterpolateSet::GetUseLinearCalculation() { return useLinear_; }

// The tick of rotation key `key` of matrix i; 0 when there is no such key.
std::uint32_t Zyn_DX8_MatrixInterpolateSet::GetFrameNrForQuaternionItem(int i, int key) {
    const MatrixTrack* track = Track(i);
    if (const PlayedKeys* played = ReleasedKeys(i))
        return key >= 0 && static_cast<std::size_t>(key) < played->count
                   ? static_cast<std::uint32_t>(dx8::spans::PlayedTick(*played, static_cast<std::size_t>(key)))
                   : 0;
    if (track && compressed_)
        return key >= 0 && key < compressed_->RotationKeyCount(static_cast<std::size_t>(i))
                   ? compressed_->RotationKeyTick(static_cast<std::size_t>(i), static_cast<std::uint32_t>(key))
                   : 0;
    if (!track || key < 0 || key >= static_cast<int>(track->rotationKeys.size())) return 0;
    return track->rotationKeys[static_cast<std::size_t>(key)].tick;
}

// The tick of the last rotation key of matrix i; 0 without rotation keys.
std::uint32_t Zyn_DX8_MatrixInterpolateSet::GetHighestFrameOfQueternion(int i) {
    const MatrixTrack* track = Track(i);
    if (const PlayedKeys* played = ReleasedKeys(i))
        return static_cast<std::uint32_t>(dx8::spans::PlayedTick(*played, played->count - 1));
    if (track && compressed_) return compressed_->HighestRotationTick(static_cast<std::size_t>(i));
    return track && !track->rotationKeys.empty() ? track->rotationKeys.back().tick : 0;
}

// Takes over the rotation keys of `source`, matrix by matrix, for the
// matrices both sets have; everything else stays. Null: nothing.
void Zyn_DX8_MatrixInterpolateSet::SetNewMatrixInterpolateSetForQuaternions(Zyn_DX8_MatrixInterpolateSet* source) {
    if (!source || source == this) return;
    Decompress();
    RestoreKeys();
    std::vector<MatrixTrack> keyed;
    if (source->compressed_) {
        keyed = source->tracks_;
        source->compressed_->DecodeInto(keyed);
    }
    source->RestoreKeys();
    const std::vector<MatrixTrack>& from = source->compressed_ ? keyed : source->tracks_;
    const std::size_t n = std::min(tracks_.size(), from.size());
    for (std::size_t i = 0; i < n; ++i) tracks_[i].rotationKeys = from[i].rotationKeys;
    TracksChanged();
}

// Stretches the motion in time: every key tick, the start and the end frame
// are multiplied by `factor` (ticks rounded, capped at the largest tick).
// A factor that is not a finite positive number does nothing.
void Zyn_DX8_MatrixInterpolateSet::PositionChangeLength(float factor) {
    if (!std::isfinite(factor) || factor <= 0.0f) return;
    Decompress();
    RestoreKeys();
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
    // Compressed keys as they play, or the keys played matrices hold in
    // their tables, put back into a copy for the save only.
    std::vector<MatrixTrack> keyed;
    const bool copy = compressed_ || keysReleased_;
    if (copy) keyed = tracks_;
    if (compressed_) compressed_->DecodeInto(keyed);
    if (keysReleased_) FillKeys(keyed);
    for (std::size_t i = 0; ok && i < tracks_.size(); ++i) {
        const MatrixTrack& track = copy ? keyed[i] : tracks_[i];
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

    Decompress();  // a record without matrices keeps them
    RestoreKeys();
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

// ================================================================ compressed keys
//
// See SetCompressed in dx8.h; the form itself is host/dx8/compressed.h.

void Zyn_DX8_MatrixInterpolateSet::SetCompressed(std::unique_ptr<dx8::CompressedMotion> motion) {
    if (!motion || motion->BoneCount() != tracks_.size()) return;
    for (MatrixTrack& track : tracks_) {
        std::vector<QuaternionKey>().swap(track.rotationKeys);
        std::vector<VectorKey>().swap(track.scaleKeys);
        std::vector<VectorKey>().swap(track.translationKeys);
    }
    compressed_ = std::move(motion);
    TracksChanged();
}

// The keys back into the tracks; the answers stay as they were.
void Zyn_DX8_MatrixInterpolateSet::Decompress() {
    if (!compressed_) return;
    compressed_->DecodeInto(tracks_);
    compressed_.reset();
    eval_.clear();
}

D3DXMATRIX Zyn_DX8_MatrixInterpolateSet::CompressedMatrixFromTime(float frame, std::size_t i) {
    EnsureEvalState();
    EvalState& state = eval_[i];
    dx8::BoneSample sample;
    compressed_->SampleOne(SampleFrame(frame), i, state.cursor, sample, useLinear_, noMovement_);
    Float4 scale, q, translation;
    std::memcpy(&scale, sample.scale, sizeof scale);
    std::memcpy(&q, sample.rotation, sizeof q);
    std::memcpy(&translation, sample.translation, sizeof translation);
    state.current = ToQuaternion(q);
    return Compose(scale, q, translation);
}
