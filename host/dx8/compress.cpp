#include "host/dx8/compress.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <bit>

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
// With `perFrame`, also the largest error at each frame.
PointError Measure(PoseSource& a, PoseSource& b, const std::vector<int>& parents, const std::vector<float>& frames,
                   double d, std::vector<double>* perFrame = nullptr) {
    PointError out;
    if (perFrame) perFrame->clear();
    std::vector<BoneSample> sa, sb;
    std::vector<Affine> wa, wb;
    std::vector<float> errors;
    errors.reserve(frames.size() * parents.size());
    for (float frame : frames) {
        a.Sample(frame, sa);
        b.Sample(frame, sb);
        World(parents, sa, wa);
        World(parents, sb, wb);
        double worst = 0.0;
        for (std::size_t i = 0; i < parents.size(); ++i) {
            const double e = PointDistanceError(wa[i], wb[i], d);
            worst = std::max(worst, std::isfinite(e) ? e : std::numeric_limits<double>::infinity());
            errors.push_back(static_cast<float>(e));
        }
        out.max = std::max(out.max, worst);
        if (perFrame) perFrame->push_back(worst);
    }
    out.samples = errors.size();
    if (!errors.empty()) {
        const std::size_t at = std::min(errors.size() - 1, static_cast<std::size_t>(0.99 * errors.size()));
        std::nth_element(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(at), errors.end());
        out.p99 = errors[at];
    }
    return out;
}

// ---------------------------------------------------------------- tracks

using Grid = CompressedMotion::Grid;
using SegmentInput = CompressedMotion::SegmentInput;
using TrackInput = CompressedMotion::TrackInput;
constexpr std::uint32_t kSegment = CompressedMotion::kSegmentSamples;

template <class Key>
Float4 KeyValue(const Key& key) {
    if constexpr (sizeof(key.value) == sizeof(D3DXQUATERNION)) {
        return d3dx_arc::ToFloat4(key.value);
    } else {
        return Float4{key.value.x, key.value.y, key.value.z, 0.0f};
    }
}

// The distance between two values of a track; rotations on the nearer sign.
inline double Distance(const Float4& a, const Float4& b, int kind) {
    const Float4 d = a - b;
    double d2 = double{d[0]} * d[0] + double{d[1]} * d[1] + double{d[2]} * d[2];
    if (kind != kRotation) return std::sqrt(d2);
    d2 += double{d[3]} * d[3];
    const Float4 s = a + b;
    return std::sqrt(std::min(d2, double{s[0]} * s[0] + double{s[1]} * s[1] + double{s[2]} * s[2] + double{s[3]} * s[3]));
}

// The grid the motion's sampled tracks share: the first tick, the count and
// the step that the most keys of animated tracks lie on exactly.
Grid FindGrid(const std::vector<MatrixTrack>& tracks) {
    struct Count {
        Grid grid;
        std::size_t tracks = 0;
    };
    std::vector<Count> counts;
    auto consider = [&counts](const auto& keys) {
        if (keys.size() < 2 || std::all_of(keys.begin(), keys.end(), [&keys](const auto& k) {
                return std::memcmp(&k.value, &keys.front().value, sizeof k.value) == 0;
            }))
            return;  // constant: kept apart from any grid
        Grid grid;
        grid.first = keys.front().tick;
        grid.count = static_cast<std::uint32_t>(keys.size());
        grid.step = static_cast<double>(keys.back().tick - keys.front().tick) / (keys.size() - 1);
        if (!(grid.step >= 1.0)) return;
        for (std::uint32_t j = 0; j < grid.count; ++j)
            if (keys[j].tick != grid.TickOf(j)) return;
        for (Count& c : counts)
            if (c.grid.first == grid.first && c.grid.count == grid.count && c.grid.step == grid.step) {
                ++c.tracks;
                return;
            }
        counts.push_back({grid, 1});
    };
    for (const MatrixTrack& t : tracks) {
        consider(t.rotationKeys);
        consider(t.scaleKeys);
        consider(t.translationKeys);
    }
    Grid best;
    std::size_t most = 0;
    for (const Count& c : counts)
        if (c.tracks * c.grid.count > most) {
            most = c.tracks * c.grid.count;
            best = c.grid;
        }
    return best;
}

// One track of the original and the encoding it is given: rest, constant,
// keyed (exact), or uniform on the grid with its components (`stored`: one
// value a sample, rotations with their rebuilt component kept >= 0).
struct TrackWork {
    int kind = kRotation;
    TrackInput input;
    std::vector<Float4> original;  // the keys as given
    std::vector<Float4> stored;    // uniform: what is quantised
    double weight = 1.0;           // scale tracks: 1 / the smallest scale
};

// The component of stored value v that component c of the stream holds.
inline float Component(const TrackInput& track, const Float4& v, int c) {
    if (track.components == 4 || track.rebuilt == CompressedMotion::kNoneRebuilt) return v[c];
    return v[c < track.rebuilt ? c : c + 1];
}

// The track's grid of component c over [lo, hi]: a power of two G and a base
// on it with every value below base + 256 G. One value: its own last bit.
void ClipGrid(float lo, float hi, float& base, float& grid) {
    if (lo == hi) {
        grid = lo == 0.0f ? 1.0f : std::ldexp(1.0f, std::ilogb(lo) - 23);
        base = lo;
        return;
    }
    double g = std::ldexp(1.0, std::ilogb((static_cast<double>(hi) - lo) / 255.0));
    double b = std::floor(lo / g) * g;
    while ((hi - b) / g >= 255.5) {
        g *= 2.0;
        b = std::floor(lo / g) * g;
    }
    grid = static_cast<float>(g);
    base = static_cast<float>(b);
}

void FitClip(TrackInput& track, const std::vector<Float4>& stored) {
    for (int c = 0; c < track.components; ++c) {
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (const Float4& v : stored) {
            lo = std::min(lo, Component(track, v, c));
            hi = std::max(hi, Component(track, v, c));
        }
        ClipGrid(lo, hi, track.base[c], track.grid[c]);
    }
}

inline bool SameBits(const Float4& a, const Float4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Samples [from, to) of a uniform track at shift d (-1: every component
// raw): the segment and its decoded samples. A component whose values the
// grid cannot hold in 16 bits (or, `exact`, bit for bit) is stored raw; the
// number of those.
int EncodeSegment(const TrackInput& track, int kind, const std::vector<Float4>& stored, std::size_t from,
                  std::size_t to, int shift, bool exact, SegmentInput& out, std::vector<Float4>& decoded) {
    int raws = 0;
    const int components = track.components;
    const int rebuilt = kind == kRotation ? track.rebuilt : CompressedMotion::kNoneRebuilt;
    const std::size_t n = to - from;
    out = SegmentInput{};
    out.shift = static_cast<std::uint8_t>(std::max(shift, 0));
    out.q.resize(n * static_cast<std::size_t>(components));
    float origin[4] = {0, 0, 0, 0}, step[4] = {1, 1, 1, 1};
    for (int c = 0; c < components; ++c) {
        auto raw = [&] {
            ++raws;
            out.code[c] = CompressedMotion::kRaw;
            out.k[c] = 0;
            for (std::size_t j = from; j < to; ++j) {
                const float x = Component(track, stored[j], c);
                std::memcpy(&out.q[(j - from) * components + c], &x, sizeof x);
            }
        };
        if (shift < 0) {
            raw();
            continue;
        }
        float lo = std::numeric_limits<float>::infinity();
        for (std::size_t j = from; j < to; ++j) lo = std::min(lo, Component(track, stored[j], c));
        const double k = std::floor((static_cast<double>(lo) - track.base[c]) / track.grid[c]);
        if (!(k >= 0.0 && k <= 255.0)) {
            raw();
            continue;
        }
        out.k[c] = static_cast<std::uint8_t>(k);
        origin[c] = CompressedMotion::Origin(track, out, c);
        step[c] = CompressedMotion::Step(track.grid[c], shift);
        std::uint32_t largest = 0;
        bool fits = step[c] >= std::numeric_limits<float>::min();
        for (std::size_t j = from; j < to && fits; ++j) {
            const float x = Component(track, stored[j], c);
            const double q = std::round((static_cast<double>(x) - origin[c]) / step[c]);
            fits = q >= 0.0 && q < 65536.0;
            if (!fits) break;
            const auto whole = static_cast<std::uint32_t>(q);
            out.q[(j - from) * components + c] = whole;
            largest = std::max(largest, whole);
            if (exact) {
                const float back = origin[c] + static_cast<float>(whole) * step[c];
                fits = std::memcmp(&back, &x, sizeof x) == 0;
            }
        }
        // origin / step + q must stay a whole number a float holds.
        if (fits && largest > 0) fits = std::fabs(static_cast<double>(origin[c]) / step[c]) + largest < 16777216.0;
        if (!fits) {
            raw();
            continue;
        }
        out.code[c] = static_cast<std::uint8_t>(
            largest == 0 ? 0 : CompressedMotion::BitsCode(std::max(3, static_cast<int>(std::bit_width(largest)))));
        // Second differences where they take fewer bits than the q.
        if (out.code[c] == 0 || n < 3) continue;
        std::uint32_t widest = 0;
        for (std::size_t j = 2; j < n; ++j) {
            const std::int64_t e = std::int64_t{out.q[j * components + c]} - 2 * std::int64_t{out.q[(j - 1) * components + c]} +
                                   std::int64_t{out.q[(j - 2) * components + c]};
            widest = std::max(widest, static_cast<std::uint32_t>(e < 0 ? -2 * e - 1 : 2 * e));
        }
        const int w = std::max(1, static_cast<int>(std::bit_width(widest)));
        if (w <= CompressedMotion::kMaxDeltaBits && w < CompressedMotion::CodeBits(out.code[c]))
            out.delta[c] = static_cast<std::uint8_t>(w);
    }
    decoded.resize(n);
    for (std::size_t j = from; j < to; ++j)
        decoded[j - from] = CompressedMotion::DecodeSample(&out.q[(j - from) * components], origin, step, out.code,
                                                           components, rebuilt);
    return raws;
}

// Bits a segment's samples take.
std::size_t SegmentBits(const SegmentInput& segment, int components) {
    return CompressedMotion::SampleBits(segment, components, segment.q.size() / static_cast<std::size_t>(components));
}

// The rotation component to rebuild: the one that stays largest, so that
// the root it is rebuilt by is well away from 0.
int RebuiltComponent(const std::vector<Float4>& values) {
    int best = 3;
    float largest = -1.0f;
    for (int c = 0; c < 4; ++c) {
        float smallest = std::numeric_limits<float>::infinity();
        for (const Float4& v : values) smallest = std::min(smallest, std::fabs(v[c]));
        if (smallest > largest) {
            largest = smallest;
            best = c;
        }
    }
    return best;
}

// Whether every value gives itself back with component c rebuilt.
bool RebuildsExactly(const std::vector<Float4>& values, int c) {
    for (const Float4& v : values) {
        std::uint32_t q[3];
        const float one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
        const std::uint8_t raw[3] = {CompressedMotion::kRaw, CompressedMotion::kRaw, CompressedMotion::kRaw};
        for (int k = 0, m = 0; k < 4; ++k)
            if (k != c) {
                const float x = v[k];
                std::memcpy(&q[m++], &x, sizeof q[0]);
            }
        if (!SameBits(CompressedMotion::DecodeSample(q, zero, one, raw, 3, c), v)) return false;
    }
    return true;
}

// Classifies a track and prepares it for `grid`; with `exact`, rotations
// rebuild a component only where that gives every key back.
template <class Key>
TrackWork PrepareTrack(const std::vector<Key>& keys, int kind, const Grid& grid,
                       const std::vector<std::uint32_t>& table, bool exact) {
    TrackWork work;
    work.kind = kind;
    TrackInput& in = work.input;
    for (const Key& key : keys) work.original.push_back(KeyValue(key));
    if (keys.empty()) return work;
    const bool constant = std::all_of(work.original.begin(), work.original.end(),
                                      [&](const Float4& v) { return SameBits(v, work.original[0]); });
    bool onGrid = keys.size() == grid.count && grid.count >= 2;
    for (std::uint32_t j = 0; onGrid && j < grid.count; ++j) onGrid = keys[j].tick == grid.TickOf(j);
    if (constant) {
        in.encoding = Encoding::kConstant;
        in.values = {work.original[0]};
        in.times = {keys.front().tick, keys.back().tick};
        return work;
    }
    if (!onGrid) {
        in.encoding = Encoding::kKeyed;
        in.values = work.original;
        for (const Key& key : keys)
            in.times.push_back(static_cast<std::uint32_t>(
                std::lower_bound(table.begin(), table.end(), key.tick) - table.begin()));
        return work;
    }
    in.encoding = Encoding::kUniform;
    work.stored = work.original;
    if (kind == kRotation) {
        in.rebuilt = static_cast<std::uint8_t>(RebuiltComponent(work.original));
        // Keys of other lengths than 1 scale what they turn: kept whole.
        const bool unit = std::all_of(work.original.begin(), work.original.end(), [](const Float4& v) {
            const Float4 square = v * v;
            return std::fabs((square[0] + square[1]) + (square[2] + square[3]) - 1.0f) <= 1e-4f;
        });
        if (!unit) {
            in.components = 4;
            in.rebuilt = CompressedMotion::kNoneRebuilt;
        } else if (exact) {
            bool found = RebuildsExactly(work.original, in.rebuilt);
            for (int c = 0; c < 4 && !found; ++c)
                if (RebuildsExactly(work.original, c)) {
                    in.rebuilt = static_cast<std::uint8_t>(c);
                    found = true;
                }
            if (!found) {
                in.components = 4;
                in.rebuilt = CompressedMotion::kNoneRebuilt;
            }
        }
        if (in.components == 3)
            for (Float4& v : work.stored)
                if (v[in.rebuilt] < 0.0f) v = -v;
    } else {
        in.rebuilt = CompressedMotion::kNoneRebuilt;
        float smallest = std::numeric_limits<float>::infinity();
        for (const Float4& v : work.original)
            for (int c = 0; c < 3; ++c) smallest = std::min(smallest, std::fabs(v[c]));
        work.weight = 1.0 / std::max(double{smallest}, 1e-6);
    }
    FitClip(in, work.stored);
    return work;
}

struct BoneWork {
    TrackWork tracks[3];
    int parent = -1;
    D3DXMATRIX rest;
    std::uint32_t highestRotationTick = 0;
};

std::vector<BoneWork> PrepareBones(const std::vector<MatrixTrack>& tracks, const Grid& grid,
                                   const std::vector<std::uint32_t>& table, bool exact) {
    std::vector<BoneWork> bones(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const MatrixTrack& t = tracks[i];
        BoneWork& bone = bones[i];
        bone.parent = t.parent;
        bone.rest = t.rest;
        bone.highestRotationTick = t.rotationKeys.empty() ? 0 : t.rotationKeys.back().tick;
        bone.tracks[kRotation] = PrepareTrack(t.rotationKeys, kRotation, grid, table, exact);
        bone.tracks[kScale] = PrepareTrack(t.scaleKeys, kScale, grid, table, exact);
        bone.tracks[kTranslation] = PrepareTrack(t.translationKeys, kTranslation, grid, table, exact);
    }
    return bones;
}

std::unique_ptr<CompressedMotion> Assemble(const std::vector<BoneWork>& bones, const Grid& grid,
                                           std::vector<std::uint32_t> table) {
    std::vector<CompressedMotion::BoneInput> inputs(bones.size());
    bool keyed = false;
    for (std::size_t i = 0; i < bones.size(); ++i) {
        inputs[i].parent = bones[i].parent;
        inputs[i].rest = bones[i].rest;
        inputs[i].highestRotationTick = bones[i].highestRotationTick;
        for (int kind = 0; kind < 3; ++kind) {
            inputs[i].tracks[kind] = bones[i].tracks[kind].input;
            keyed = keyed || bones[i].tracks[kind].input.encoding == Encoding::kKeyed;
        }
    }
    if (!keyed) table.clear();
    return std::make_unique<CompressedMotion>(std::move(table), grid, std::move(inputs));
}

// ---------------------------------------------------------------- choosing bits

// The uniform tracks of the motion and the hierarchy the error runs through.
struct Layout {
    std::vector<int> parents;
    std::vector<std::vector<int>> chain;  // per bone: itself and its ancestors
    // per bone: the bones below it (itself too), with where it is on their chain
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> below;
    struct Slot {
        std::size_t bone;
        int kind;
    };
    std::vector<Slot> slots;  // the uniform tracks
};

Layout MakeLayout(const std::vector<BoneWork>& bones, const std::vector<int>& parents) {
    Layout layout;
    layout.parents = parents;
    layout.chain.resize(bones.size());
    for (std::size_t i = 0; i < bones.size(); ++i) {
        for (int a = static_cast<int>(i); a >= 0; a = parents[static_cast<std::size_t>(a)])
            layout.chain[i].push_back(a);
        layout.below.resize(bones.size());
        for (std::size_t k = 0; k < layout.chain[i].size(); ++k)
            layout.below[static_cast<std::size_t>(layout.chain[i][k])].push_back({i, k});
        for (int kind = 0; kind < 3; ++kind)
            if (bones[i].tracks[kind].input.encoding == Encoding::kUniform) layout.slots.push_back({i, kind});
    }
    return layout;
}

// One way to store a track's segment: its encoding, what it decodes to, the
// largest error of that at the samples (radians for rotations) and its bits.
struct Candidate {
    SegmentInput segment;
    std::vector<Float4> decoded;
    double error = 0.0;
    std::size_t bits = 0;
};

// The ways worth trying, coarsest first, each finer than the one before; raw last.
std::vector<Candidate> Candidates(const TrackWork& work, std::size_t from, std::size_t to) {
    std::vector<Candidate> out;
    double previous = std::numeric_limits<double>::infinity();
    Candidate c;
    const int components = work.input.components;
    for (int shift = 0; shift <= CompressedMotion::kMaxShift + 1; ++shift) {
        // Grids while some component fits one (the others raw), then all raw.
        const bool raw = shift > CompressedMotion::kMaxShift;
        const int raws =
            EncodeSegment(work.input, work.kind, work.stored, from, to, raw ? -1 : shift, false, c.segment, c.decoded);
        if (raws > 0 && !raw && raws == work.input.components) {
            shift = CompressedMotion::kMaxShift;
            continue;
        }
        c.error = 0.0;
        for (std::size_t j = from; j < to; ++j)
            c.error = std::max(c.error, Distance(c.decoded[j - from], work.original[j], work.kind));
        if (work.kind == kRotation) c.error *= 2.0;  // |q' - q| is half the angle between
        c.error *= work.weight;
        if (c.error >= previous && !raw) continue;
        c.bits = SegmentBits(c.segment, components);
        if (raw && !out.empty() && out.back().bits <= c.bits && out.back().error <= c.error) break;
        previous = c.error;
        out.push_back(c);
        if (c.error == 0.0) break;
    }
    return out;
}

// One segment's choice of bits for every uniform track: the frames it is
// measured at (its samples and half-way between them) with the original's
// pose there, the levers from each joint to the virtual points of the bones
// below it, and the candidates of each track.
class SegmentChooser {
public:
    SegmentChooser(const Layout& layout, const std::vector<BoneWork>& bones, const Grid& grid, PoseSource& original,
                   std::size_t from, std::size_t to, double d)
        : layout_(layout), bones_(bones), grid_(grid), from_(from), d_(d) {
        const std::size_t n = bones.size();
        for (std::size_t j = from; j < to; ++j) {
            ticks_.push_back(grid.TickOf(static_cast<std::uint32_t>(j)));
            if (j + 1 < to) ticks_.push_back(0.5 * grid.TickOf(static_cast<std::uint32_t>(j)) +
                                             0.5 * grid.TickOf(static_cast<std::uint32_t>(j + 1)));
        }
        samples_.resize(ticks_.size());
        world_.resize(ticks_.size());
        lever_.resize(n);
        parentScale_.assign(n, 1.0);
        for (std::size_t i = 0; i < n; ++i) lever_[i].assign(layout.chain[i].size(), d);
        for (std::size_t f = 0; f < ticks_.size(); ++f) {
            original.Sample(static_cast<float>(ticks_[f] / kTicksPerFrame), samples_[f]);
            World(layout.parents, samples_[f], world_[f]);
            const std::vector<Affine>& w = world_[f];
            for (std::size_t i = 0; i < n; ++i) {
                double reach = 0.0;
                for (const auto& row : w[i].r) reach = std::max(reach, Norm(row));
                reach *= d;
                for (std::size_t k = 0; k < layout.chain[i].size(); ++k) {
                    const auto& pa = w[static_cast<std::size_t>(layout.chain[i][k])].t;
                    const double between[3] = {w[i].t[0] - pa[0], w[i].t[1] - pa[1], w[i].t[2] - pa[2]};
                    lever_[i][k] = std::max(lever_[i][k], Norm(between) + reach);
                }
                if (layout.parents[i] >= 0)
                    for (const auto& row : w[static_cast<std::size_t>(layout.parents[i])].r)
                        parentScale_[i] = std::max(parentScale_[i], Norm(row));
            }
        }
        slotOf_.assign(3 * n, -1);
        candidates_.reserve(layout.slots.size());
        for (std::size_t s = 0; s < layout.slots.size(); ++s) {
            const auto& slot = layout.slots[s];
            slotOf_[3 * slot.bone + static_cast<std::size_t>(slot.kind)] = static_cast<int>(s);
            candidates_.push_back(Candidates(bones[slot.bone].tracks[slot.kind], from, to));
        }
    }

    // How far an error of the track in `slot` moves the points of bone i,
    // the k-th of whose chain is the track's bone.
    double Weight(std::size_t slot, std::size_t i, std::size_t k) const {
        const auto& s = layout_.slots[slot];
        return s.kind == kTranslation ? parentScale_[s.bone] : lever_[i][k];
    }

    // A cheap choice the bound of `target` at every bone allows: every track
    // starts coarsest; while a bone's bound (its chain's errors times their
    // levers, as the root of their sum of squares: errors of separate joints
    // seldom line up) is over, the worst bone's chain takes the step that
    // takes most off the bounds over the target for its bits.
    std::vector<std::size_t> Choose(double target) const {
        const std::size_t n = bones_.size();
        std::vector<std::size_t> choice(candidates_.size(), 0);
        std::vector<double> bound(n, 0.0);
        for (std::size_t i = 0; i < n; ++i) bound[i] = Bound(i, choice);
        for (;;) {
            std::size_t worst = n;
            double over = target;
            for (std::size_t i = 0; i < n; ++i)
                if (bound[i] > over) {
                    over = bound[i];
                    worst = i;
                }
            if (worst == n) break;
            // Of the tracks on its chain, the step that takes most off the
            // bounds over the target, for its bits.
            int pick = -1;
            double best = 0.0;
            const std::vector<int>& chain = layout_.chain[worst];
            for (std::size_t k = 0; k < chain.size(); ++k)
                for (int kind = 0; kind < 3; ++kind) {
                    const int s = slotOf_[3 * static_cast<std::size_t>(chain[k]) + static_cast<std::size_t>(kind)];
                    if (s < 0) continue;
                    const auto& list = candidates_[static_cast<std::size_t>(s)];
                    const std::size_t at = choice[static_cast<std::size_t>(s)];
                    if (at + 1 >= list.size()) continue;
                    double gain = 0.0;
                    for (const auto& [i, ki] : layout_.below[static_cast<std::size_t>(chain[k])]) {
                        if (bound[i] <= target) continue;
                        const double w = Weight(static_cast<std::size_t>(s), i, ki);
                        const double was = w * list[at].error, now = w * list[at + 1].error;
                        const double after = std::sqrt(std::max(0.0, bound[i] * bound[i] - was * was + now * now));
                        gain += bound[i] - std::max(after, target);
                    }
                    const double cost = static_cast<double>(std::max(list[at + 1].bits, list[at].bits + 1) - list[at].bits);
                    if (gain / cost > best) {
                        best = gain / cost;
                        pick = s;
                    }
                }
            if (pick < 0) break;  // all exact on this chain
            ++choice[static_cast<std::size_t>(pick)];
            const std::size_t bone = layout_.slots[static_cast<std::size_t>(pick)].bone;
            for (const auto& [i, ki] : layout_.below[bone]) bound[i] = Bound(i, choice);
        }
        return choice;
    }

    // The largest error at the virtual points with `choice`, measured
    // through the hierarchy at the segment's frames.
    double Error(const std::vector<std::size_t>& choice) const {
        double worst = 0.0;
        std::vector<BoneSample> local;
        std::vector<Affine> world;
        for (std::size_t f = 0; f < ticks_.size(); ++f) {
            local = samples_[f];
            for (std::size_t s = 0; s < choice.size(); ++s)
                Put(local[layout_.slots[s].bone], layout_.slots[s].kind, Played(s, choice[s], f));
            World(layout_.parents, local, world);
            for (std::size_t i = 0; i < world.size(); ++i)
                worst = std::max(worst, PointDistanceError(world_[f][i], world[i], d_));
        }
        return worst;
    }

    // Takes tracks that move at most `reach` bones one step coarser, those of
    // bones below others first, where the error of the bones they move stays
    // within `limit` at the segment's frames (the bound spreads the error
    // more evenly than the worst bone needs; a try costs the bones it moves).
    void Coarsen(std::vector<std::size_t>& choice, double limit, std::size_t reach) const {
        const std::size_t frames = ticks_.size(), n = bones_.size();
        std::vector<std::vector<BoneSample>> local(frames);
        std::vector<std::vector<Affine>> world(frames);
        for (std::size_t f = 0; f < frames; ++f) {
            local[f] = samples_[f];
            for (std::size_t s = 0; s < choice.size(); ++s)
                Put(local[f][layout_.slots[s].bone], layout_.slots[s].kind, Played(s, choice[s], f));
            World(layout_.parents, local[f], world[f]);
        }
        std::vector<int> where(n, -1);
        std::vector<std::vector<Affine>> moved(frames);
        for (std::size_t s = choice.size(); s-- > 0;) {
            const auto& slot = layout_.slots[s];
            const auto& below = layout_.below[slot.bone];  // parents before children
            if (choice[s] == 0 || below.size() > reach) continue;
            for (std::size_t k = 0; k < below.size(); ++k) where[below[k].first] = static_cast<int>(k);
            const std::size_t coarser = choice[s] - 1;
            bool holds = true;
            for (std::size_t f = 0; f < frames && holds; ++f) {
                BoneSample sample = local[f][slot.bone];
                Put(sample, slot.kind, Played(s, coarser, f));
                moved[f].resize(below.size());
                for (std::size_t k = 0; k < below.size() && holds; ++k) {
                    const std::size_t i = below[k].first;
                    const Affine own = Local(i == slot.bone ? sample : local[f][i]);
                    const int parent = layout_.parents[i];
                    if (parent < 0) moved[f][k] = own;
                    else
                        moved[f][k] = Compose(own, where[static_cast<std::size_t>(parent)] >= 0
                                                       ? moved[f][static_cast<std::size_t>(where[static_cast<std::size_t>(parent)])]
                                                       : world[f][static_cast<std::size_t>(parent)]);
                    holds = PointDistanceError(world_[f][i], moved[f][k], d_) <= limit;
                }
            }
            if (holds) {
                choice[s] = coarser;
                for (std::size_t f = 0; f < frames; ++f) {
                    Put(local[f][slot.bone], slot.kind, Played(s, coarser, f));
                    for (std::size_t k = 0; k < below.size(); ++k) world[f][below[k].first] = moved[f][k];
                }
            }
            for (const auto& b : below) where[b.first] = -1;
        }
    }

    std::size_t Bits(const std::vector<std::size_t>& choice) const {
        std::size_t bits = 0;
        for (std::size_t s = 0; s < choice.size(); ++s) bits += candidates_[s][choice[s]].bits;
        return bits;
    }
    const SegmentInput& Chosen(std::size_t slot, std::size_t choice) const { return candidates_[slot][choice].segment; }
    std::vector<std::size_t> Finest() const {
        std::vector<std::size_t> choice;
        for (const auto& c : candidates_) choice.push_back(c.size() - 1);
        return choice;
    }
    void SetLinear(bool linear) { linear_ = linear; }

private:
    // Candidate c of slot s at frame f as it plays: frames alternate sample
    // and half-way to the next.
    Float4 Played(std::size_t s, std::size_t c, std::size_t f) const {
        const Candidate& candidate = candidates_[s][c];
        const std::size_t j = f / 2;
        if (f % 2 == 0) return candidate.decoded[j];
        const int kind = layout_.slots[s].kind;
        CompressedMotion::Segment between;
        CompressedMotion::Between(between, candidate.decoded[j], candidate.decoded[j + 1],
                                  grid_.TickOf(static_cast<std::uint32_t>(from_ + j)),
                                  grid_.TickOf(static_cast<std::uint32_t>(from_ + j + 1)), kind);
        return CompressedMotion::At(between, ticks_[f], kind, linear_);
    }
    static void Put(BoneSample& out, int kind, const Float4& v) {
        float* to = kind == kRotation ? out.rotation : kind == kScale ? out.scale : out.translation;
        std::memcpy(to, &v, sizeof(float) * (kind == kRotation ? 4 : 3));
    }

    double Bound(std::size_t i, const std::vector<std::size_t>& choice) const {
        double sum = 0.0;
        const std::vector<int>& chain = layout_.chain[i];
        for (std::size_t k = 0; k < chain.size(); ++k)
            for (int kind = 0; kind < 3; ++kind) {
                const int s = slotOf_[3 * static_cast<std::size_t>(chain[k]) + static_cast<std::size_t>(kind)];
                if (s < 0) continue;
                const double part = Weight(static_cast<std::size_t>(s), i, k) *
                                    candidates_[static_cast<std::size_t>(s)][choice[static_cast<std::size_t>(s)]].error;
                sum += part * part;
            }
        return std::sqrt(sum);
    }

    const Layout& layout_;
    const std::vector<BoneWork>& bones_;
    const Grid& grid_;
    std::size_t from_;
    double d_;
    bool linear_ = false;
    std::vector<double> ticks_;
    std::vector<std::vector<BoneSample>> samples_;
    std::vector<std::vector<Affine>> world_;
    std::vector<std::vector<double>> lever_;  // per bone, per joint of its chain
    std::vector<double> parentScale_;
    std::vector<int> slotOf_;
    std::vector<std::vector<Candidate>> candidates_;
};

// Chooses segment `segment`'s bits within `margin` of the tolerance: the
// bound is scaled up from the last segment's factor while the measured
// error allows, halving the step between the largest that held and the
// smallest that did not. Writes the chosen segments into the tracks.
double ChooseSegment(std::vector<BoneWork>& bones, const Layout& layout, const Grid& grid, PoseSource& original,
                     std::size_t segment, double tolerance, double margin, double d, bool linear, double factor) {
    const std::size_t from = segment * kSegment, to = std::min<std::size_t>(from + kSegment, grid.count);
    SegmentChooser chooser(layout, bones, grid, original, from, to, d);
    chooser.SetLinear(linear);
    std::vector<std::size_t> best;
    std::size_t bestBits = std::numeric_limits<std::size_t>::max();
    double held = 0.0, failed = std::numeric_limits<double>::infinity();
    factor = std::clamp(factor, 0.25, 64.0);
    std::size_t previousBits = 0;
    for (int attempt = 0; attempt < 6; ++attempt) {
        const std::vector<std::size_t> choice = chooser.Choose(factor * tolerance);
        const std::size_t bits = chooser.Bits(choice);
        const bool same = attempt > 0 && bits == previousBits;
        previousBits = bits;
        const double measured = same ? 0.0 : chooser.Error(choice);
        if (same) {
            // A larger bound that changes nothing: no use going on up.
            if (std::isinf(failed)) break;
        } else if (measured <= margin * tolerance) {
            if (bits < bestBits) {
                best = choice;
                bestBits = bits;
            }
            held = factor;
        } else {
            failed = factor;
        }
        if (failed / std::max(held, 1e-300) < 1.3 || factor >= 64.0) break;
        factor = std::isinf(failed) ? factor * 2.0 : held == 0.0 ? factor / 4.0 : std::sqrt(held * failed);
    }
    if (best.empty()) best = chooser.Finest();
    else chooser.Coarsen(best, margin * tolerance, 8);
    for (std::size_t s = 0; s < best.size(); ++s) {
        TrackInput& track = bones[layout.slots[s].bone].tracks[layout.slots[s].kind].input;
        track.segments.resize((grid.count + kSegment - 1) / kSegment);
        track.segments[segment] = chooser.Chosen(s, best[s]);
    }
    return held > 0.0 ? held : 1.0;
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
    const double d = settings.pointDistance;
    const std::vector<int> parents = Parents(tracks);
    const Grid grid = FindGrid(tracks);
    std::vector<BoneWork> bones = PrepareBones(tracks, grid, table, false);
    const Layout layout = MakeLayout(bones, parents);
    const std::size_t segments = (grid.count + kSegment - 1) / kSegment;
    const std::vector<float> frames = MeasureFrames(table);

    // Each segment within a margin of the tolerance (the frames between two
    // segments are measured once the whole motion is built); where the whole
    // motion is over at some frame, the segments around it again with less.
    std::vector<double> margin(segments, 0.97);
    std::vector<bool> redo(segments, true);
    std::unique_ptr<CompressedMotion> motion;
    PointError error;
    for (int round = 0; round < 4; ++round) {
        SetSource source(*original, tracks.size());
        double factor = 2.0;
        for (std::size_t s = 0; s < segments; ++s)
            if (redo[s]) factor = ChooseSegment(bones, layout, grid, source, s, tolerance, margin[s], d, linear, factor);
        motion = Assemble(bones, grid, table);
        SetSource a(*original, tracks.size());
        CompressedSource b(*motion, tracks.size(), linear, noMovement);
        std::vector<double> errors;
        error = Measure(a, b, parents, frames, d, &errors);
        std::fill(redo.begin(), redo.end(), false);
        if (error.max <= tolerance || segments == 0) break;
        bool over = false;
        for (std::size_t f = 0; f < frames.size(); ++f) {
            if (errors[f] <= tolerance) continue;
            over = true;
            const double ticks = static_cast<double>(frames[f]) * kTicksPerFrame;
            const double j = grid.step > 0.0 ? (ticks - grid.first) / grid.step : 0.0;
            for (double near : {std::floor(j), std::ceil(j)}) {
                const auto s = static_cast<std::size_t>(std::clamp(near, 0.0, grid.count - 1.0)) / kSegment;
                if (s < segments && !redo[s]) {
                    redo[s] = true;
                    margin[s] *= 0.6;
                }
            }
        }
        if (!over) break;  // over only where no segment lies: nothing to choose again
    }
    if (!(error.max <= tolerance)) {
        result.problem = "no compression keeps the motion within the tolerance";
        return result;
    }
    result.compressed = true;
    result.keysAfter = motion->KeyCount();
    result.bytesAfter = motion->HeldBytes();
    result.maxError = error.max;
    result.p99Error = error.p99;
    set.SetCompressed(std::move(motion));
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
    const Grid grid = FindGrid(tracks);
    std::vector<BoneWork> bones = PrepareBones(tracks, grid, table, true);
    // Each segment on the grid that gives its values back bit for bit in the
    // fewest bits (the one it was quantised on, for keys out of a
    // compression), components no grid gives back as they are.
    const std::size_t segments = (grid.count + kSegment - 1) / kSegment;
    std::vector<Float4> decoded;
    for (BoneWork& bone : bones)
        for (TrackWork& work : bone.tracks) {
            if (work.input.encoding != Encoding::kUniform) continue;
            work.input.segments.resize(segments);
            for (std::size_t s = 0; s < segments; ++s) {
                const std::size_t from = s * kSegment, to = std::min<std::size_t>(from + kSegment, grid.count);
                SegmentInput& segment = work.input.segments[s];
                std::size_t fewest = std::numeric_limits<std::size_t>::max();
                SegmentInput tried;
                for (int shift = 0; shift <= CompressedMotion::kMaxShift; ++shift) {
                    EncodeSegment(work.input, work.kind, work.stored, from, to, shift, true, tried, decoded);
                    const std::size_t bits = SegmentBits(tried, work.input.components);
                    if (bits < fewest) {
                        fewest = bits;
                        segment = tried;
                    }
                }
            }
        }
    std::unique_ptr<CompressedMotion> packed = Assemble(bones, grid, table);
    result.compressed = true;
    result.keysAfter = packed->KeyCount();
    result.bytesAfter = packed->HeldBytes();
    set.SetCompressed(std::move(packed));
    return result;
}

}  // namespace dx8
