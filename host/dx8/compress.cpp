#include "host/dx8/compress.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "host/d3dx/arc.h"
#include "host/d3dx/simd.h"
#include "host/dx8/compressed.h"

namespace dx8 {

namespace {

using Float4 = CompressedMotion::Float4;
using Encoding = CompressedMotion::Encoding;
constexpr int kRotation = CompressedMotion::kRotation;
constexpr int kScale = CompressedMotion::kScale;
constexpr int kTranslation = CompressedMotion::kTranslation;

// ---------------------------------------------------------------- world poses

// A bone's world transform in double: three rows and the translation.
struct Affine {
    double r[3][3];
    double t[3];
};

Affine Local(const BoneSample& s) {
    d3dx_simd::Float4 rows[4];
    Float4 scale, q, translation;
    std::memcpy(&scale, s.scale, sizeof scale);
    std::memcpy(&q, s.rotation, sizeof q);
    std::memcpy(&translation, s.translation, sizeof translation);
    d3dx_simd::ScaledRotationRows(scale, q, translation, rows);
    Affine out;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out.r[i][j] = rows[i][j];
        out.t[i] = rows[3][i];
    }
    return out;
}

// Row vectors: a point p of the child maps to p * local * parent.
Affine Compose(const Affine& local, const Affine& parent) {
    Affine out;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            out.r[i][j] = local.r[i][0] * parent.r[0][j] + local.r[i][1] * parent.r[1][j] + local.r[i][2] * parent.r[2][j];
    for (int j = 0; j < 3; ++j)
        out.t[j] = local.t[0] * parent.r[0][j] + local.t[1] * parent.r[1][j] + local.t[2] * parent.r[2][j] + parent.t[j];
    return out;
}

// World transforms of every bone from their samples (parents come first).
void World(const std::vector<int>& parents, const std::vector<BoneSample>& samples, std::vector<Affine>& out) {
    out.resize(parents.size());
    for (std::size_t i = 0; i < parents.size(); ++i) {
        const Affine local = Local(samples[i]);
        out[i] = parents[i] >= 0 ? Compose(local, out[static_cast<std::size_t>(parents[i])]) : local;
    }
}

double Norm(const double (&v)[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The largest distance between the six virtual points of a bone in two poses.
double PointDistanceError(const Affine& a, const Affine& b, double d) {
    const double dp[3] = {b.t[0] - a.t[0], b.t[1] - a.t[1], b.t[2] - a.t[2]};
    const double p2 = dp[0] * dp[0] + dp[1] * dp[1] + dp[2] * dp[2];
    double worst = p2;
    for (int i = 0; i < 3; ++i) {
        const double dr[3] = {b.r[i][0] - a.r[i][0], b.r[i][1] - a.r[i][1], b.r[i][2] - a.r[i][2]};
        const double r2 = dr[0] * dr[0] + dr[1] * dr[1] + dr[2] * dr[2];
        const double cross = dp[0] * dr[0] + dp[1] * dr[1] + dp[2] * dr[2];
        worst = std::max(worst, p2 + d * d * r2 + 2.0 * d * std::fabs(cross));  // the worse of +d and -d
    }
    return std::sqrt(worst);
}

// The sorted distinct key ticks of all tracks.
std::vector<std::uint32_t> TickTable(const std::vector<MatrixTrack>& tracks) {
    std::vector<std::uint32_t> ticks;
    for (const MatrixTrack& track : tracks) {
        for (const auto& k : track.rotationKeys) ticks.push_back(k.tick);
        for (const auto& k : track.scaleKeys) ticks.push_back(k.tick);
        for (const auto& k : track.translationKeys) ticks.push_back(k.tick);
    }
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    return ticks;
}

// The frames errors are measured at: every key time and half-way between.
std::vector<float> MeasureFrames(const std::vector<std::uint32_t>& ticks) {
    std::vector<float> frames;
    frames.reserve(2 * ticks.size());
    for (std::size_t k = 0; k < ticks.size(); ++k) {
        frames.push_back(static_cast<float>(ticks[k] / static_cast<double>(kTicksPerFrame)));
        if (k + 1 < ticks.size())
            frames.push_back(static_cast<float>((0.5 * ticks[k] + 0.5 * ticks[k + 1]) / kTicksPerFrame));
    }
    return frames;
}

// Samples of a pose at a frame, from an interpolate set or a compressed form.
class PoseSource {
public:
    virtual ~PoseSource() = default;
    virtual void Sample(float frame, std::vector<BoneSample>& out) = 0;
};

class SetSource : public PoseSource {
public:
    SetSource(Zyn_DX8_MatrixInterpolateSet& set, std::size_t n) : set_(set), cursors_(n) {}
    void Sample(float frame, std::vector<BoneSample>& out) override {
        out.resize(cursors_.size());
        set_.SampleMatrices(frame, static_cast<int>(cursors_.size()), cursors_.data(), out.data());
    }

private:
    Zyn_DX8_MatrixInterpolateSet& set_;
    std::vector<SampleCursor> cursors_;
};

class CompressedSource : public PoseSource {
public:
    CompressedSource(CompressedMotion& motion, std::size_t n, bool linear, bool noMovement)
        : motion_(motion), cursors_(n), linear_(linear), noMovement_(noMovement) {}
    void Sample(float frame, std::vector<BoneSample>& out) override {
        out.resize(cursors_.size());
        motion_.Sample(frame, cursors_.size(), cursors_.data(), out.data(), nullptr, linear_, noMovement_);
    }

private:
    CompressedMotion& motion_;
    std::vector<SampleCursor> cursors_;
    bool linear_, noMovement_;
};

// Largest and 99th-percentile error of `b` against `a` over `frames`.
PointError Measure(PoseSource& a, PoseSource& b, const std::vector<int>& parents, const std::vector<float>& frames,
                   double d) {
    PointError out;
    std::vector<BoneSample> sa, sb;
    std::vector<Affine> wa, wb;
    std::vector<float> errors;
    errors.reserve(frames.size() * parents.size());
    for (float frame : frames) {
        a.Sample(frame, sa);
        b.Sample(frame, sb);
        World(parents, sa, wa);
        World(parents, sb, wb);
        for (std::size_t i = 0; i < parents.size(); ++i) {
            const double e = PointDistanceError(wa[i], wb[i], d);
            out.max = std::max(out.max, std::isfinite(e) ? e : std::numeric_limits<double>::infinity());
            errors.push_back(static_cast<float>(e));
        }
    }
    out.samples = errors.size();
    if (!errors.empty()) {
        const std::size_t at = std::min(errors.size() - 1, static_cast<std::size_t>(0.99 * errors.size()));
        std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(at), errors.end());
        out.p99 = errors[at];
    }
    return out;
}

// ---------------------------------------------------------------- the rig

// Per bone: the joints on the longest chain through it, how far its
// subtree's virtual points reach from it, and how much its parent's world
// transform scales.
struct Rig {
    std::vector<int> parents;
    std::vector<int> chain;
    std::vector<double> lever;
    std::vector<double> parentScale;
};

Rig MeasureRig(PoseSource& source, const std::vector<int>& parents, const std::vector<float>& frames, double d) {
    const std::size_t n = parents.size();
    Rig rig;
    rig.parents = parents;
    std::vector<int> depth(n, 1), height(n, 1);
    for (std::size_t i = 0; i < n; ++i)
        if (parents[i] >= 0) depth[i] = depth[static_cast<std::size_t>(parents[i])] + 1;
    for (std::size_t i = n; i-- > 0;)
        if (parents[i] >= 0) {
            int& h = height[static_cast<std::size_t>(parents[i])];
            h = std::max(h, height[i] + 1);
        }
    rig.chain.resize(n);
    for (std::size_t i = 0; i < n; ++i) rig.chain[i] = depth[i] + height[i] - 1;
    rig.lever.assign(n, d);
    rig.parentScale.assign(n, 1.0);
    // About a thousand poses are enough to know the reach.
    const std::size_t stride = std::max<std::size_t>(1, frames.size() / 1024);
    std::vector<BoneSample> samples;
    std::vector<Affine> world;
    for (std::size_t f = 0; f < frames.size(); f += stride) {
        source.Sample(frames[f], samples);
        World(parents, samples, world);
        for (std::size_t k = 0; k < n; ++k) {
            double reach = 0.0;
            for (const auto& row : world[k].r) reach = std::max(reach, Norm(row));
            reach *= d;
            for (int a = static_cast<int>(k); a >= 0; a = parents[static_cast<std::size_t>(a)]) {
                const auto& pa = world[static_cast<std::size_t>(a)].t;
                const double between[3] = {world[k].t[0] - pa[0], world[k].t[1] - pa[1], world[k].t[2] - pa[2]};
                double& lever = rig.lever[static_cast<std::size_t>(a)];
                lever = std::max(lever, Norm(between) + reach);
            }
            if (parents[k] >= 0)
                for (const auto& row : world[static_cast<std::size_t>(parents[k])].r)
                    rig.parentScale[k] = std::max(rig.parentScale[k], Norm(row));
        }
    }
    return rig;
}

// ---------------------------------------------------------------- tracks

// One track of the original, with what its reduction needs whatever the
// budget: the keys, the values half-way between them, the stored (quantised)
// values and how far quantising moves them.
struct TrackWork {
    int kind = kRotation;
    bool linear = false;
    std::vector<double> ticks;
    std::vector<Float4> original;  // rotations as given (their sign kept)
    std::vector<Float4> middles;   // original[k] to original[k + 1] at one half
    std::vector<Float4> stored;    // quantised, where the range fits
    bool quantisable = false;
    CompressedMotion::TrackInput encoding;  // the quantised encoding's parameters
    double quantisationError = 0.0;        // largest distance of a stored value from its key
    bool animated = false;
    double weight = 1.0;  // world error per unit of distance between values
};

// The distance between two values of a track; rotations on the nearer sign.
inline float Distance2(const Float4& a, const Float4& b, int kind) {
    const Float4 d = a - b;
    float d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (kind != kRotation) return d2;
    d2 += d[3] * d[3];
    const Float4 s = a + b;
    return std::min(d2, (s[0] * s[0] + s[1] * s[1]) + (s[2] * s[2] + s[3] * s[3]));
}

template <class Key>
Float4 KeyValue(const Key& key) {
    Float4 v;
    if constexpr (sizeof(key.value) == sizeof(D3DXQUATERNION)) {
        v = d3dx_arc::ToFloat4(key.value);
    } else {
        v = Float4{key.value.x, key.value.y, key.value.z, 0.0f};
    }
    return v;
}

// Fits the quantised encoding to the keys; false when its grid cannot hold them.
bool FitEncoding(TrackWork& work) {
    auto& encoding = work.encoding;
    encoding.encoding = Encoding::kQuantised;
    float lo[3], hi[3];
    auto fit = [&](auto component) {
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::numeric_limits<float>::infinity();
            hi[c] = -lo[c];
        }
        for (const Float4& v : work.original)
            for (int c = 0; c < 3; ++c) {
                const float x = component(v, c);
                lo[c] = std::min(lo[c], x);
                hi[c] = std::max(hi[c], x);
            }
        return encoding.range.Fit(lo, hi);
    };
    if (work.kind != kRotation) return fit([](const Float4& v, int c) { return v[c]; });
    // The rebuilt component: the one that stays largest over the track, so
    // that the root it is rebuilt by is well away from 0.
    float best = -1.0f;
    for (int c = 0; c < 4; ++c) {
        float smallest = std::numeric_limits<float>::infinity();
        for (const Float4& v : work.original) smallest = std::min(smallest, std::fabs(v[c]));
        if (smallest > best) {
            best = smallest;
            encoding.rebuilt = static_cast<std::uint8_t>(c);
        }
    }
    const int rebuilt = encoding.rebuilt;
    return fit([rebuilt](const Float4& v, int c) {
        const float sign = v[rebuilt] < 0.0f ? -1.0f : 1.0f;
        return sign * v[c < rebuilt ? c : c + 1];
    });
}

template <class Key>
TrackWork PrepareTrack(const std::vector<Key>& keys, int kind, bool linear) {
    TrackWork work;
    work.kind = kind;
    work.linear = linear;
    for (const Key& key : keys) {
        work.ticks.push_back(key.tick);
        work.original.push_back(KeyValue(key));
    }
    const std::size_t n = keys.size();
    for (std::size_t k = 0; k + 1 < n; ++k) {
        CompressedMotion::Segment s;
        CompressedMotion::Between(s, work.original[k], work.original[k + 1], work.ticks[k], work.ticks[k + 1], kind);
        work.middles.push_back(CompressedMotion::At(s, 0.5 * (work.ticks[k] + work.ticks[k + 1]), kind, linear));
        work.animated = work.animated || Distance2(work.original[k], work.original[k + 1], kind) > 0.0f;
    }
    work.quantisable = n > 0 && FitEncoding(work);
    if (work.quantisable) {
        for (const Float4& v : work.original) {
            work.stored.push_back(CompressedMotion::Quantise(work.encoding, kind, v));
            work.quantisationError = std::max(
                work.quantisationError, std::sqrt(static_cast<double>(Distance2(v, work.stored.back(), kind))));
        }
    }
    return work;
}

// Whether the segment from key s to key e, between the values `values`
// holds, stays within `limit2` (squared distance) of the original at the
// keys between and half-way between each two.
bool SegmentHolds(const TrackWork& work, const std::vector<Float4>& values, std::size_t s, std::size_t e,
                  float limit2) {
    CompressedMotion::Segment segment;
    CompressedMotion::Between(segment, values[s], values[e], work.ticks[s], work.ticks[e], work.kind);
    for (std::size_t k = s; k < e; ++k) {
        if (k > s && Distance2(CompressedMotion::At(segment, work.ticks[k], work.kind, work.linear), work.original[k],
                               work.kind) > limit2)
            return false;
        const double middle = 0.5 * (work.ticks[k] + work.ticks[k + 1]);
        if (Distance2(CompressedMotion::At(segment, middle, work.kind, work.linear), work.middles[k], work.kind) >
            limit2)
            return false;
    }
    return true;
}

// The keys a greedy pass keeps: from each kept key, the furthest key the
// segment to which holds (found by doubling, then halving); the first and
// the last key always.
std::vector<std::size_t> KeepKeys(const TrackWork& work, const std::vector<Float4>& values, float limit2) {
    const std::size_t n = values.size();
    std::vector<std::size_t> kept;
    if (n == 0) return kept;
    kept.push_back(0);
    std::size_t s = 0;
    while (s + 1 < n) {
        std::size_t good = s + 1, bad = n;
        for (std::size_t span = 2; s + span < n; span *= 2) {
            if (!SegmentHolds(work, values, s, s + span, limit2)) {
                bad = s + span;
                break;
            }
            good = s + span;
        }
        if (bad == n && good != n - 1 && SegmentHolds(work, values, s, n - 1, limit2)) good = n - 1;
        else if (bad == n) bad = n - 1;
        while (bad > good + 1 && good != n - 1) {
            const std::size_t mid = good + (bad - good) / 2;
            if (SegmentHolds(work, values, s, mid, limit2)) good = mid;
            else bad = mid;
        }
        kept.push_back(good);
        s = good;
    }
    return kept;
}

struct BoneWork {
    TrackWork tracks[3];
    int parent = -1;
    D3DXMATRIX rest;
    std::uint32_t highestRotationTick = 0;
};

std::uint32_t TimeIndex(const std::vector<std::uint32_t>& table, double tick) {
    const auto at = std::lower_bound(table.begin(), table.end(), static_cast<std::uint32_t>(tick));
    return static_cast<std::uint32_t>(at - table.begin());
}

// The compressed form of the bones with each bone's share of the tolerance
// (scaled by `factor`); with `exact`, every key kept and quantised only
// where that gives its value back bit for bit.
std::unique_ptr<CompressedMotion> Build(const std::vector<BoneWork>& bones, const Rig* rig, double tolerance,
                                        double factor, const std::vector<std::uint32_t>& table, bool exact) {
    std::vector<CompressedMotion::BoneInput> inputs(bones.size());
    for (std::size_t i = 0; i < bones.size(); ++i) {
        const BoneWork& bone = bones[i];
        CompressedMotion::BoneInput& input = inputs[i];
        input.parent = bone.parent;
        input.rest = bone.rest;
        input.highestRotationTick = bone.highestRotationTick;
        int animated = 0;
        for (const TrackWork& t : bone.tracks) animated += t.animated;
        const double share = exact ? 0.0 : tolerance * factor / rig->chain[i] / std::max(animated, 1);
        for (int kind = 0; kind < 3; ++kind) {
            const TrackWork& work = bone.tracks[kind];
            CompressedMotion::TrackInput& track = input.tracks[kind];
            if (work.original.empty()) continue;
            std::vector<std::size_t> kept;
            bool quantised = work.quantisable;
            if (exact) {
                for (std::size_t k = 0; k < work.original.size() && quantised; ++k)
                    quantised = std::memcmp(&work.stored[k], &work.original[k], sizeof(Float4)) == 0;
                for (std::size_t k = 0; k < work.original.size(); ++k) kept.push_back(k);
            } else {
                const double limit = share / work.weight;
                // Quantising may take at most half of what the track may move.
                quantised = quantised && work.quantisationError <= 0.5 * limit;
                kept = KeepKeys(work, quantised ? work.stored : work.original, static_cast<float>(limit * limit));
            }
            track = work.encoding;
            track.encoding = quantised ? Encoding::kQuantised : Encoding::kFloat;
            for (std::size_t k : kept) {
                track.times.push_back(TimeIndex(table, work.ticks[k]));
                track.values.push_back(work.original[k]);
            }
        }
    }
    return std::make_unique<CompressedMotion>(table, std::move(inputs));
}

std::size_t KeyCount(const std::vector<MatrixTrack>& tracks) {
    std::size_t keys = 0;
    for (const MatrixTrack& t : tracks) keys += t.rotationKeys.size() + t.scaleKeys.size() + t.translationKeys.size();
    return keys;
}

// The set's tracks with their keys, decoded when the set is compressed.
std::vector<MatrixTrack> KeyedTracks(const Zyn_DX8_MatrixInterpolateSet& set) {
    std::vector<MatrixTrack> tracks = set.GetTracks();
    if (const CompressedMotion* motion = set.GetCompressed()) motion->DecodeInto(tracks);
    return tracks;
}

// An uncompressed set holding `tracks`, with the settings that enter sampling.
std::unique_ptr<Zyn_DX8_MatrixInterpolateSet> PlainSet(Zyn_DX8_MatrixInterpolateSet& like,
                                                       const std::vector<MatrixTrack>& tracks) {
    auto set = std::make_unique<Zyn_DX8_MatrixInterpolateSet>();
    for (std::size_t i = 0; i < tracks.size(); ++i) set->SetMatrixFrames(static_cast<int>(i), tracks[i]);
    set->SetUseLinearCalculation(like.GetUseLinearCalculation());
    set->SetMatrixNoMovement(like.GetMatrixNoMovement());
    return set;
}

std::vector<BoneWork> PrepareBones(const std::vector<MatrixTrack>& tracks, bool linear) {
    std::vector<BoneWork> bones(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const MatrixTrack& t = tracks[i];
        BoneWork& bone = bones[i];
        bone.parent = t.parent;
        bone.rest = t.rest;
        bone.highestRotationTick = t.rotationKeys.empty() ? 0 : t.rotationKeys.back().tick;
        bone.tracks[kRotation] = PrepareTrack(t.rotationKeys, kRotation, linear);
        bone.tracks[kScale] = PrepareTrack(t.scaleKeys, kScale, linear);
        bone.tracks[kTranslation] = PrepareTrack(t.translationKeys, kTranslation, linear);
    }
    return bones;
}

std::vector<int> Parents(const std::vector<MatrixTrack>& tracks) {
    std::vector<int> parents;
    for (const MatrixTrack& t : tracks) parents.push_back(t.parent);
    return parents;
}

}  // namespace

std::size_t PlayedKeyBytes(const Zyn_DX8_MatrixInterpolateSet& set) {
    if (const CompressedMotion* motion = set.GetCompressed()) return motion->HeldBytes();
    // Each key, and each rotation interval's slerp constants; scale and
    // translation intervals of their own where their key times differ from
    // the rotation's.
    std::size_t bytes = 0;
    for (const MatrixTrack& t : set.GetTracks()) {
        bytes += t.rotationKeys.size() * sizeof(QuaternionKey) + (t.rotationKeys.size() + 1) * 5 * sizeof(float);
        bytes += (t.scaleKeys.size() + t.translationKeys.size()) * sizeof(VectorKey);
        auto sameTicks = [&t](const std::vector<VectorKey>& keys) {
            return keys.empty() || std::equal(keys.begin(), keys.end(), t.rotationKeys.begin(), t.rotationKeys.end(),
                                              [](const auto& a, const auto& b) { return a.tick == b.tick; });
        };
        if (!sameTicks(t.scaleKeys) || !sameTicks(t.translationKeys))
            bytes += (t.scaleKeys.size() + t.translationKeys.size() + 2) * 3 * sizeof(float);
    }
    return bytes;
}

PointError MeasurePointError(Zyn_DX8_MatrixInterpolateSet& original, Zyn_DX8_MatrixInterpolateSet& other,
                             double pointDistance) {
    const std::vector<MatrixTrack> tracks = KeyedTracks(original);
    const std::size_t n = std::min<std::size_t>(tracks.size(), static_cast<std::size_t>(other.GetMatrixCount()));
    std::vector<int> parents = Parents(tracks);
    parents.resize(n);
    SetSource a(original, n), b(other, n);
    return Measure(a, b, parents, MeasureFrames(TickTable(tracks)), pointDistance);
}

CompressionResult CompressInterpolateSet(Zyn_DX8_MatrixInterpolateSet& set, const CompressionSettings& settings) {
    CompressionResult result;
    const double tolerance = settings.tolerance;
    if (!(std::isfinite(tolerance) && tolerance > 0.0)) return result;
    if (!(std::isfinite(settings.pointDistance) && settings.pointDistance >= 0.0)) {
        result.problem = "the virtual point distance is not a number of 0 or more";
        return result;
    }
    const std::vector<MatrixTrack> tracks = KeyedTracks(set);
    std::unique_ptr<Zyn_DX8_MatrixInterpolateSet> plain;
    Zyn_DX8_MatrixInterpolateSet* original = &set;
    if (set.IsCompressed()) {
        plain = PlainSet(set, tracks);
        original = plain.get();
    }
    const std::vector<std::uint32_t> table = TickTable(tracks);
    result.bones = tracks.size();
    result.frames = table.size();
    result.keysBefore = result.keysAfter = KeyCount(tracks);
    result.bytesBefore = result.bytesAfter = PlayedKeyBytes(*original);
    if (table.empty()) return result;  // nothing keyed

    const bool linear = set.GetUseLinearCalculation(), noMovement = set.GetMatrixNoMovement();
    const std::vector<int> parents = Parents(tracks);
    const std::vector<float> frames = MeasureFrames(table);
    SetSource source(*original, tracks.size());
    const Rig rig = MeasureRig(source, parents, frames, settings.pointDistance);
    std::vector<BoneWork> bones = PrepareBones(tracks, linear);
    for (std::size_t i = 0; i < bones.size(); ++i) {
        const MatrixTrack& t = tracks[i];
        // A rotation moves a point at distance r by at most 2 r |q' - q|; a
        // translation moves the subtree by what the parent's scale makes of
        // it; a scale moves its points by r over the scale they have.
        double smallestScale = std::numeric_limits<double>::infinity();
        for (const auto& k : t.scaleKeys)
            smallestScale = std::min({smallestScale, std::fabs(double{k.value.x}), std::fabs(double{k.value.y}),
                                      std::fabs(double{k.value.z})});
        bones[i].tracks[kRotation].weight = 2.0 * rig.lever[i];
        bones[i].tracks[kTranslation].weight = rig.parentScale[i];
        bones[i].tracks[kScale].weight = rig.lever[i] / std::max(smallestScale, 1e-6);
    }

    // Shares that add up on every chain first; then scaled while the error
    // allows, halving the step between the largest that held and the
    // smallest that did not.
    std::unique_ptr<CompressedMotion> best;
    PointError bestError;
    double factor = 1.0, held = 0.0, failed = std::numeric_limits<double>::infinity();
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::unique_ptr<CompressedMotion> candidate = Build(bones, &rig, tolerance, factor, table, false);
        CompressedSource b(*candidate, tracks.size(), linear, noMovement);
        SetSource a(*original, tracks.size());
        const PointError error = Measure(a, b, parents, frames, settings.pointDistance);
        if (error.max <= tolerance) {
            if (!best || candidate->HeldBytes() < best->HeldBytes()) {
                best = std::move(candidate);
                bestError = error;
            }
            held = factor;
        } else {
            failed = factor;
        }
        if (failed / std::max(held, 1e-300) < 1.2) break;
        if (std::isinf(failed)) factor *= std::clamp(0.95 * tolerance / std::max(error.max, 1e-300), 1.3, 8.0);
        else if (held == 0.0) factor *= std::clamp(0.9 * tolerance / error.max, 0.05, 0.8);
        else factor = std::sqrt(held * failed);
    }
    if (!best) {
        result.problem = "no compression keeps the motion within the tolerance";
        return result;
    }
    result.compressed = true;
    result.keysAfter = best->KeyCount();
    result.bytesAfter = best->HeldBytes();
    result.maxError = bestError.max;
    result.p99Error = bestError.p99;
    set.SetCompressed(std::move(best));
    return result;
}

CompressionResult RepackInterpolateSet(Zyn_DX8_MatrixInterpolateSet& set) {
    CompressionResult result;
    const std::vector<MatrixTrack> tracks = KeyedTracks(set);
    const std::vector<std::uint32_t> table = TickTable(tracks);
    result.bones = tracks.size();
    result.frames = table.size();
    result.keysBefore = result.keysAfter = KeyCount(tracks);
    result.bytesBefore = result.bytesAfter = PlayedKeyBytes(set);
    if (table.empty() || set.IsCompressed()) return result;
    std::vector<BoneWork> bones = PrepareBones(tracks, set.GetUseLinearCalculation());
    // A rotation that came out of a compression gives itself back with the
    // component it was rebuilt by; the first choice may be another one.
    for (BoneWork& bone : bones) {
        TrackWork& work = bone.tracks[kRotation];
        if (work.original.empty()) continue;
        auto exact = [&work] {
            for (std::size_t k = 0; k < work.original.size(); ++k)
                if (std::memcmp(&work.stored[k], &work.original[k], sizeof(Float4)) != 0) return false;
            return true;
        };
        if (work.quantisable && exact()) continue;
        const TrackWork first = work;
        bool found = false;
        for (int c = 0; c < 4 && !found; ++c) {
            work.encoding.rebuilt = static_cast<std::uint8_t>(c);
            float lo[3], hi[3];
            for (int j = 0; j < 3; ++j) {
                lo[j] = std::numeric_limits<float>::infinity();
                hi[j] = -lo[j];
            }
            for (const Float4& v : work.original)
                for (int j = 0; j < 3; ++j) {
                    const float x = v[j < c ? j : j + 1];
                    lo[j] = std::min(lo[j], x);
                    hi[j] = std::max(hi[j], x);
                }
            if (!work.encoding.range.Fit(lo, hi)) continue;
            work.stored.clear();
            for (const Float4& v : work.original) work.stored.push_back(CompressedMotion::Quantise(work.encoding, kRotation, v));
            work.quantisable = true;
            found = exact();
        }
        if (!found) work = first;
    }
    std::unique_ptr<CompressedMotion> packed = Build(bones, nullptr, 0.0, 0.0, table, true);
    result.compressed = true;
    result.keysAfter = packed->KeyCount();
    result.bytesAfter = packed->HeldBytes();
    set.SetCompressed(std::move(packed));
    return result;
}

}  // namespace dx8
