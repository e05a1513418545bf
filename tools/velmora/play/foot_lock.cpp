#include "tools/velmora/play/foot_lock.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "host/d3dx/ik.h"
#include "host/ximport/retarget.h"

namespace velmora::play {

namespace {

namespace xi = velmora::ximport;

// Of the character's height: a correction this small (15 um on the sample,
// above the rounding of a still foot) is none.
constexpr float kStill = 1e-5f;

D3DXVECTOR3 Position(const D3DXMATRIX& m) { return {m._41, m._42, m._43}; }
D3DXVECTOR3 Sub(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
D3DXVECTOR3 Add(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
D3DXVECTOR3 Scale(float k, const D3DXVECTOR3& a) { return {k * a.x, k * a.y, k * a.z}; }
float Length(const D3DXVECTOR3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

// A frame's parent when it is one: frames list parents first, so a parent
// index that does not point backwards makes a root.
int ParentOf(const dx8::ObjectData& data, int frame) {
    const int parent = data.frames[static_cast<std::size_t>(frame)].parent;
    return parent >= 0 && parent < frame ? parent : -1;
}

bool IsBelow(const std::vector<int>& parents, int bone, int ancestor) {
    for (int b = bone; b >= 0; b = parents[static_cast<std::size_t>(b)])
        if (b == ancestor) return true;
    return false;
}

}  // namespace

std::vector<LegBones> FindLegs(const dx8::ObjectData& character) {
    std::vector<dx8::MatrixTrack> skeleton(character.frames.size());
    std::vector<int> parents(character.frames.size());
    for (std::size_t i = 0; i < character.frames.size(); ++i) {
        const dx8::Frame& frame = character.frames[i];
        skeleton[i].name = frame.name;
        skeleton[i].hasName = !frame.name.empty();
        skeleton[i].parent = frame.parent;
        skeleton[i].rest = frame.transform;
        parents[i] = ParentOf(character, static_cast<int>(i));
    }
    const xi::RoleAssignment roles = xi::AssignRoles(skeleton);
    std::vector<LegBones> legs;
    for (const int side : {0, xi::kRightRoles}) {
        auto find = [&](xi::Role role) { return roles.Find(static_cast<xi::Role>(static_cast<int>(role) + side)); };
        LegBones leg{find(xi::Role::LeftUpperLeg), find(xi::Role::LeftLowerLeg), find(xi::Role::LeftFoot),
                     find(xi::Role::LeftToes)};
        if (leg.upper < 0 || leg.lower < 0 || leg.foot < 0 || leg.lower == leg.upper ||
            !IsBelow(parents, leg.lower, leg.upper) || leg.foot == leg.lower || !IsBelow(parents, leg.foot, leg.lower))
            continue;
        if (leg.toes >= 0 && (leg.toes == leg.foot || !IsBelow(parents, leg.toes, leg.foot))) leg.toes = -1;
        legs.push_back(leg);
    }
    return legs;
}

FootLock::FootLock(const Playback& playback) {
    const dx8::ObjectData& data = playback.character;
    const int bones = static_cast<int>(data.frames.size());
    parents_.resize(static_cast<std::size_t>(bones));
    std::vector<D3DXMATRIX> rest(static_cast<std::size_t>(bones));
    float low = std::numeric_limits<float>::infinity(), high = -low;
    for (int b = 0; b < bones; ++b) {
        const std::size_t i = static_cast<std::size_t>(b);
        parents_[i] = ParentOf(data, b);
        rest[i] = parents_[i] < 0 ? data.frames[i].transform
                                  : data.frames[i].transform * rest[static_cast<std::size_t>(parents_[i])];
        low = std::min(low, rest[i]._42);
        high = std::max(high, rest[i]._42);
    }
    height_ = high - low;
    if (!(height_ > 0) || !std::isfinite(height_)) return;
    legs_ = FindLegs(data);
    states_.resize(legs_.size());
    for (const LegBones& leg : legs_) restHeights_.push_back(rest[static_cast<std::size_t>(leg.foot)]._42);

    // The skinned vertices the leg bones carry, the way the character skins them.
    std::vector<bool> inLeg(static_cast<std::size_t>(bones), false);
    for (int b = 0; b < bones; ++b)
        for (const LegBones& leg : legs_)
            if (IsBelow(parents_, b, leg.upper)) inLeg[static_cast<std::size_t>(b)] = true;
    influences_.resize(static_cast<std::size_t>(bones));
    for (const dx8::Mesh& mesh : data.meshes) {
        const std::size_t base = skinVertices_, count = mesh.positions.size();
        skinVertices_ += count;
        std::vector<float> total(count, 0.0f);
        for (const dx8::SkinWeights& skin : mesh.skinWeights) {
            const int bone = dx8::BoneFrame(data, skin);
            const std::size_t n = std::min(skin.vertexIndices.size(), skin.weights.size());
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint32_t v = skin.vertexIndices[j];
                if (bone < 0 || v >= count) continue;
                total[v] += skin.weights[j];
                if (!inLeg[static_cast<std::size_t>(bone)]) continue;
                Influence influence{base + v, skin.weights[j], {}};
                D3DXVec3TransformCoord(&influence.position, &mesh.positions[v], &skin.offset);
                influences_[static_cast<std::size_t>(bone)].push_back(influence);
            }
        }
        // Vertices no bone carries hang on the mesh's frame.
        if (mesh.frameIndex >= 0 && mesh.frameIndex < bones && inLeg[static_cast<std::size_t>(mesh.frameIndex)])
            for (std::size_t v = 0; v < count; ++v)
                if (total[v] == 0.0f)
                    influences_[static_cast<std::size_t>(mesh.frameIndex)].push_back({base + v, 1.0f, mesh.positions[v]});
    }
}

bool FootLock::Target(std::size_t i, const D3DXVECTOR3& foot, std::int64_t milliseconds, float seconds,
                      D3DXVECTOR3& target) {
    LegState& state = states_[i];
    const float height = (foot.y - restHeights_[i]) / height_;
    if (state.seen && seconds > 0) state.speed = Length(Sub(foot, state.last)) / seconds / height_;
    const bool moving = !state.seen || !(state.speed <= kPlantSpeed);
    // What is left of the correction of a lifted foot (0 once it has faded out).
    float fade = 0;
    auto fading = [&] {
        fade = static_cast<float>(1.0 - static_cast<double>(milliseconds - state.liftedAfter) / (kFadeSeconds * 1000));
        if (!(fade > 0)) state.fading = false, fade = 0;
    };
    if (state.fading) fading();
    if (state.planted && !(height <= kLiftHeight && state.speed <= kLiftSpeed &&
                           Length(Sub(foot, state.lock)) <= kLiftDistance * height_)) {
        state.planted = false;
        state.fading = true;
        state.liftedAfter = lastMilliseconds_;
        fading();
    } else if (!state.planted && height < kPlantHeight && !moving) {
        // Set down where it shows now.
        state.planted = true;
        state.lock = state.fading ? Add(foot, Scale(fade, state.offset)) : foot;
        state.fading = false;
    }
    state.seen = true;
    state.last = foot;
    if (state.planted) {
        target = state.lock;
        return true;
    }
    if (!state.fading) return false;
    target = Add(foot, Scale(fade, state.offset));
    return true;
}

D3DXVECTOR3 FootLock::Solve(const LegBones& leg, D3DXVECTOR3 target, FrameRecord& frame) {
    auto world = [&](int b) -> D3DXMATRIX& { return frame.bones[static_cast<std::size_t>(b)].world; };
    const TwoBoneChain chain{Position(world(leg.upper)), Position(world(leg.lower)), Position(world(leg.foot))};
    // Near full stretch the knee swings far for a small change of reach: a
    // lock that would straighten a bent leg snaps the knee. So past
    // kStretchLimit of its length the leg reaches no farther than the pose
    // has it, and the foot stays that little short of where it was set down.
    const D3DXVECTOR3 toTarget = Sub(target, chain.root);
    const float reach = Length(toTarget);
    const float limit = std::max(Length(Sub(chain.end, chain.root)),
                                 kStretchLimit * (Length(Sub(chain.middle, chain.root)) + Length(Sub(chain.end, chain.middle))));
    if (reach > limit) target = Add(chain.root, Scale(limit / reach, toTarget));
    // The knee's side: where it bends now, across the hip-to-ankle line; a
    // straight leg bends towards the toes.
    const D3DXVECTOR3 knee = Sub(chain.middle, chain.root), line = Sub(chain.end, chain.root);
    const float along = D3DXVec3Dot(&knee, &line) / std::max(D3DXVec3Dot(&line, &line), 1e-30f);
    D3DXVECTOR3 pole = Sub(knee, Scale(along, line));
    if (Length(pole) < 0.01f * Length(knee))
        pole = leg.toes >= 0 ? Sub(Position(world(leg.toes)), chain.end) : D3DXVECTOR3();
    const TwoBoneSolution solution = SolveTwoBone(chain, target, pole, true);
    if (solution.outcome == TwoBoneOutcome::Unchanged) return chain.end;
    D3DXMATRIX upper, lower, foot;  // the turns of the three bones, as matrices
    ApplyTwoBone(solution, chain, &upper, &lower, &foot);

    // The leg's bones and those below them, parents first.
    const int bones = static_cast<int>(frame.bones.size());
    moved_.assign(frame.bones.size(), false);
    turns_.resize(frame.bones.size());
    for (int b = leg.upper; b < bones; ++b) {
        const std::size_t i = static_cast<std::size_t>(b);
        const int parent = parents_[i];
        const bool chained = b == leg.upper || b == leg.lower || b == leg.foot;
        if (b == leg.upper) turns_[i] = upper;
        else if (b == leg.lower) turns_[i] = lower;
        else if (b == leg.foot) turns_[i] = foot;
        else if (parent >= 0 && moved_[static_cast<std::size_t>(parent)]) turns_[i] = turns_[static_cast<std::size_t>(parent)];
        else continue;
        moved_[i] = true;
        BoneSample& bone = frame.bones[i];
        const D3DXMATRIX before = bone.world;
        bone.world = before * turns_[i];
        if (chained) {
            // A turn about the bone's own joint: its scale and translation
            // stay, only its rotation changes.
            D3DXMATRIX local = bone.world, inverse;
            if (parent >= 0 && D3DXMatrixInverse(&inverse, nullptr, &world(parent))) local = bone.world * inverse;
            BoneSample turned;
            Decompose(local, turned);
            bone.rotation = turned.rotation;
        }
        if (frame.skin.size() != skinVertices_) continue;
        for (const Influence& influence : influences_[i]) {
            D3DXVECTOR3 was, now;
            D3DXVec3TransformCoord(&was, &influence.position, &before);
            D3DXVec3TransformCoord(&now, &influence.position, &bone.world);
            D3DXVECTOR3& vertex = frame.skin[influence.vertex];
            vertex = Add(vertex, Scale(influence.weight, Sub(now, was)));
        }
    }
    return solution.end;
}

void FootLock::Apply(FrameRecord& frame) {
    if (legs_.empty() || frame.bones.size() != parents_.size()) return;
    const float seconds = hasLast_ ? static_cast<float>(frame.milliseconds - lastMilliseconds_) / 1000.0f : 0.0f;
    for (std::size_t i = 0; i < legs_.size(); ++i) {
        const D3DXVECTOR3 foot = Position(frame.bones[static_cast<std::size_t>(legs_[i].foot)].world);
        D3DXVECTOR3 target;
        if (!Target(i, foot, frame.milliseconds, seconds, target)) continue;
        // A foot that stands where the pose has it (to rounding) leaves the leg as it is.
        if (Length(Sub(target, foot)) <= kStill * height_) {
            if (states_[i].planted) states_[i].offset = Sub(target, foot);
            continue;
        }
        // What a lift fades out is the correction the leg last took.
        const D3DXVECTOR3 reached = Solve(legs_[i], target, frame);
        if (states_[i].planted) states_[i].offset = Sub(reached, foot);
    }
    hasLast_ = true;
    lastMilliseconds_ = frame.milliseconds;
}

}  // namespace velmora::play
