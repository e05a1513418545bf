/*
 * Samples keyframed tracks at a tick and measures them. LocalPose picks scale, rotation and
 * translation separately, from keys through Sample and Around or from the rest matrix; LocalMatrix
 * joins them again, and WorldMatrices chains the results from parent to child. Keys must be sorted
 * by tick, and a parent must come before its children.
 */
#include "host/ximport/character.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

namespace velmora::ximport {

namespace {

// The keys around `tick`: a and b with the factor between them (a == b when
// the tick is held at either end).
template <class Key>
std::tuple<const Key*, const Key*, float> Around(const std::vector<Key>& keys, std::uint32_t tick) {
    // Finds the first key strictly later than the tick, so a and b differ in tick and the division
    // below cannot be by zero, even with duplicate ticks. Keys at 0 and 160 with tick 40 give the
    // factor 0.25. The list must not be empty; LocalPose checks that before it samples.
    auto later =
        std::upper_bound(keys.begin(), keys.end(), tick, [](std::uint32_t t, const Key& k) { return t < k.tick; });
    if (later == keys.begin()) return {&keys.front(), &keys.front(), 0.0f};
    // A tick exactly on the last key also ends here, since no key is later.
    if (later == keys.end()) return {&keys.back(), &keys.back(), 0.0f};
    const Key& a = *(later - 1);
    const Key& b = *later;
    return {&a, &b, static_cast<float>(static_cast<double>(tick - a.tick) / static_cast<double>(b.tick - a.tick))};
}

D3DXVECTOR3 Sample(const std::vector<dx8::VectorKey>& keys, std::uint32_t tick) {
    auto [a, b, f] = Around(keys, tick);
    return {a->value.x + (b->value.x - a->value.x) * f, a->value.y + (b->value.y - a->value.y) * f,
            a->value.z + (b->value.z - a->value.z) * f};
}

D3DXQUATERNION Sample(const std::vector<dx8::QuaternionKey>& keys, std::uint32_t tick) {
    auto [a, b, f] = Around(keys, tick);
    D3DXQUATERNION out;
    D3DXQuaternionSlerp(&out, &a->value, &b->value, f);
    return out;
}

}  // namespace

void LocalPose(const dx8::MatrixTrack& track, std::uint32_t tick, D3DXVECTOR3& s, D3DXQUATERNION& r, D3DXVECTOR3& t) {
    // Decomposed first, so that a part without keys keeps its rest value; the lines below
    // overwrite the others.
    D3DXMatrixDecompose(&s, &r, &t, &track.rest);
    if (!track.scaleKeys.empty()) s = Sample(track.scaleKeys, tick);
    if (!track.rotationKeys.empty()) r = Sample(track.rotationKeys, tick);
    if (!track.translationKeys.empty()) t = Sample(track.translationKeys, tick);
}

std::vector<std::uint32_t> KeyTicks(const std::vector<dx8::MatrixTrack>& tracks) {
    std::vector<std::uint32_t> ticks;
    for (const auto& t : tracks) {
        for (const auto& k : t.rotationKeys) ticks.push_back(k.tick);
        for (const auto& k : t.scaleKeys) ticks.push_back(k.tick);
        for (const auto& k : t.translationKeys) ticks.push_back(k.tick);
    }
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    return ticks;
}

D3DXMATRIX LocalMatrix(const dx8::MatrixTrack& track, std::uint32_t tick) {
    // Without keys the rest matrix is returned bit for bit, not rebuilt from its decomposition,
    // which could round it or lose a shear.
    if (track.rotationKeys.empty() && track.scaleKeys.empty() && track.translationKeys.empty()) return track.rest;
    D3DXVECTOR3 s, t;
    D3DXQUATERNION r;
    LocalPose(track, tick, s, r, t);
    D3DXMATRIX m;
    D3DXMatrixTransformation(&m, nullptr, nullptr, &s, nullptr, &r, &t);
    return m;
}

std::vector<D3DXMATRIX> WorldMatrices(const std::vector<dx8::MatrixTrack>& tracks, std::uint32_t tick) {
    std::vector<D3DXMATRIX> world(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        world[i] = LocalMatrix(tracks[i], tick);
        const int parent = tracks[i].parent;
        // With row vectors the local matrix stands left of the parent's world matrix, which is
        // final by now. A parent index that is negative or not earlier leaves the frame as a root.
        if (parent >= 0 && static_cast<std::size_t>(parent) < i)
            D3DXMatrixMultiply(&world[i], &world[i], &world[static_cast<std::size_t>(parent)]);
    }
    return world;
}

double KeyRate(const Animation& animation) {
    if (animation.keysPerSecond > 0) return animation.keysPerSecond;
    std::map<std::uint32_t, std::size_t> steps;
    auto count = [&steps](const auto& keys) {
        // Only rising steps count, so a repeated tick cannot become a step of 0 and a division by
        // zero.
        for (std::size_t i = 1; i < keys.size(); ++i)
            if (keys[i].tick > keys[i - 1].tick) ++steps[keys[i].tick - keys[i - 1].tick];
    };
    for (const auto& t : animation.tracks) {
        count(t.rotationKeys);
        count(t.scaleKeys);
        count(t.translationKeys);
    }
    if (steps.empty()) return 0;
    // On a tie the shortest step wins: the map is in ascending order and max_element keeps the
    // first maximum. A commonest step of 160 ticks gives 4800 / 160 = 30 keys a second.
    const auto most =
        std::max_element(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return static_cast<double>(dx8::kTicksPerSecond) / most->first;
}

std::uint32_t LastTick(const std::vector<dx8::MatrixTrack>& tracks) {
    std::uint32_t last = 0;
    for (const auto& t : tracks) {
        for (const auto& k : t.rotationKeys) last = std::max(last, k.tick);
        for (const auto& k : t.scaleKeys) last = std::max(last, k.tick);
        for (const auto& k : t.translationKeys) last = std::max(last, k.tick);
    }
    return last;
}

double SkeletonSize(const std::vector<dx8::MatrixTrack>& frames) {
    const std::vector<D3DXMATRIX> world = WorldMatrices(frames, 0);
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (std::size_t i = 0; i < world.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            // Row 3 of a row-vector matrix is its translation, here the frame's world position.
            const double v = world[i].m[3][c];
            // The first frame starts the box, so the origin is not counted unless a frame is
            // there.
            lo[c] = i == 0 ? v : std::min(lo[c], v);
            hi[c] = i == 0 ? v : std::max(hi[c], v);
        }
    const double size = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    // No frames, a single point or a size that is not finite give 1e-6, so a caller can divide by
    // the result.
    return std::isfinite(size) && size > 1e-6 ? size : 1e-6;
}

}  // namespace velmora::ximport
