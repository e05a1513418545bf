#include "tools/velmora/play/root_motion.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "channels/kinebank/heldobjects.h"
#include "channels/kinemixer/blender.h"
#include "channels/kinemixer/instruction.h"
#include "channels/kinemixer/resolve.h"
#include "host/dx8/dx8.h"

namespace velmora::play {

namespace {

constexpr float kNotSet = -1.0f;
constexpr int kRoot = 0;

// The move from ground placement `from` to `to`, as the character takes it:
// the character's placement P becomes Relative(from, to) * P.
Placement Relative(const Placement& from, const Placement& to) {
    D3DXMATRIX inverse;
    const D3DXMATRIX m = PlacementMatrix(from);
    D3DXMatrixInverse(&inverse, nullptr, &m);
    return GroundOf(PlacementMatrix(to) * inverse);
}

// Two moves one after the other.
Placement Then(const Placement& first, const Placement& second) {
    return GroundOf(PlacementMatrix(second) * PlacementMatrix(first));
}

Placement RootAt(MotionSet& motion, float frame) {
    motion.SetCurrentFrame(frame);
    return GroundOf(motion.GetMatrix(kRoot));
}

D3DXMATRIX Compose(const BoneSample& bone) {
    D3DXMATRIX s, r, t;
    D3DXMatrixScaling(&s, bone.scale.x, bone.scale.y, bone.scale.z);
    D3DXMatrixRotationQuaternion(&r, &bone.rotation);
    D3DXMatrixTranslation(&t, bone.translation.x, bone.translation.y, bone.translation.z);
    return s * r * t;
}

}  // namespace

Placement GroundOf(const D3DXMATRIX& m) {
    Placement p;
    p.x = m._41;
    p.z = m._43;
    p.heading = std::fabs(m._31) + std::fabs(m._33) > 1e-12f ? std::atan2(m._31, m._33) : 0.0f;
    if (!std::isfinite(p.x)) p.x = 0;
    if (!std::isfinite(p.z)) p.z = 0;
    if (!std::isfinite(p.heading)) p.heading = 0;
    return p;
}

D3DXMATRIX PlacementMatrix(const Placement& placement) {
    D3DXMATRIX m;
    D3DXMatrixRotationY(&m, placement.heading);
    m._41 = placement.x;
    m._43 = placement.z;
    return m;
}

std::vector<double> BlendShares(const std::vector<Contribution>& contributions) {
    const std::size_t n = contributions.size();
    std::vector<double> shares(n, 0.0);
    double sum = 0;
    for (const Contribution& c : contributions) sum += c.weight;
    if (n == 0 || sum == 0.0) return shares;
    // A record of the blend: its weight and priority, and how much of each
    // contribution it holds.
    struct Record {
        int priority;
        float weight;
        std::vector<double> parts;
    };
    std::vector<Record> records;
    for (std::size_t i = 0; i < n; ++i) {
        Record r{contributions[i].priority, contributions[i].weight, std::vector<double>(n, 0.0)};
        r.parts[i] = 1.0;
        records.push_back(std::move(r));
    }
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight < b.weight;
    });
    auto mix = [n](const Record& a, const Record& b, double t) {
        std::vector<double> parts(n);
        for (std::size_t i = 0; i < n; ++i) parts[i] = a.parts[i] + t * (b.parts[i] - a.parts[i]);
        return parts;
    };
    for (std::size_t k = 0; k + 1 < records.size();) {
        Record& a = records[k];
        const Record& b = records[k + 1];
        if (a.priority != b.priority) {
            ++k;
            continue;
        }
        const double t = b.weight == 0.0f ? 0.0 : b.weight / (a.weight + b.weight);
        a.parts = mix(a, b, t);
        a.weight = (a.weight + b.weight) * 0.5f;
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    }
    while (records.size() > 1) {
        records[0].parts = mix(records[0], records[1], records[1].weight);
        records.erase(records.begin() + 1);
    }
    return records[0].parts;
}

RootMotion::RootMotion(const Playback& playback, bool move) : move_(move), bones_(playback.BoneCount()) {
    parents_.resize(static_cast<std::size_t>(bones_));
    underRoot_.assign(static_cast<std::size_t>(bones_), false);
    for (int b = 0; b < bones_; ++b) parents_[static_cast<std::size_t>(b)] = playback.Parent(b);
    hasRoot_ = bones_ > kRoot && playback.Parent(kRoot) < 0;
    if (!hasRoot_) return;
    for (int b = 0; b < bones_; ++b) {
        int p = b;
        // Frames list parents before children; a parent that does not is no parent.
        for (int steps = 0; p > kRoot && steps <= bones_; ++steps) {
            const int up = parents_[static_cast<std::size_t>(p)];
            p = up >= 0 && up < p ? up : -1;
        }
        underRoot_[static_cast<std::size_t>(b)] = p == kRoot;
    }
    reference_ = GroundOf(playback.character.frames[kRoot].transform);
}

void RootMotion::Apply(Zyn_Kinemixer& blender, FrameRecord& frame) {
    // The instructions as the blend sees them, in the order the frame lists them.
    struct Live : kinemixer::Resolved {
        Contribution contribution;
        double share = 0;
        Placement root;
    };
    std::vector<Live> lives;
    for (int i = 0; i < blender.GetInstructionCount(); ++i) {
        MotionInstruction* instruction = blender.GetInstruction(i);
        if (!instruction) continue;
        Live live;
        live.instruction = instruction;
        // An additive instruction (a lean, an aim) is no part of the blend's
        // shares and does not move the character: it keeps its place in the
        // list with no contribution.
        if (instruction->IsAdditive()) {
            lives.push_back(live);
            continue;
        }
        // What was found is kept when not all of it was: with a group and a
        // motion the instruction is seen (its frame and root noted for the
        // next frame), with no share unless its sets were found too.
        kinemixer::Resolve(*instruction, kinemixer::FromOwner{}, live);
        if (live.group && live.motion) {
            live.contribution = {live.group->priority, instruction->GetWeight()};
            if (live.set && hasRoot_ && live.set->IsValidMatrix(kRoot))
                live.root = GroundOf(live.motion->GetMatrix(kRoot));
        }
        lives.push_back(live);
    }

    // Shares: per bone as the blend mixes it, averaged over the animated bones.
    std::vector<double> rootShares(lives.size(), 0.0);
    int animated = 0;
    std::vector<Contribution> contributions;
    std::vector<std::size_t> who;
    for (int b = 0; b < bones_; ++b) {
        contributions.clear();
        who.clear();
        for (std::size_t k = 0; k < lives.size(); ++k) {
            const Live& live = lives[k];
            if (live.set && live.dummySet && live.set->IsValidMatrix(b) && live.dummySet->GetMatrixActive(b)) {
                contributions.push_back(live.contribution);
                who.push_back(k);
            }
        }
        const std::vector<double> shares = BlendShares(contributions);
        if (std::none_of(shares.begin(), shares.end(), [](double s) { return s != 0.0; })) continue;
        ++animated;
        for (std::size_t j = 0; j < who.size(); ++j) {
            lives[who[j]].share += shares[j];
            if (b == kRoot) rootShares[who[j]] = shares[j];
        }
    }
    for (std::size_t k = 0; k < lives.size() && k < frame.instructions.size(); ++k)
        frame.instructions[k].share = animated ? static_cast<float>(lives[k].share / animated) : 0.0f;

    if (!move_ || !hasRoot_ || frame.bones.size() <= static_cast<std::size_t>(kRoot)) return;

    // The travel since the frame before, weighted as the blend weights the root.
    double dx = 0, dz = 0, dh = 0;
    std::map<MotionInstruction*, Seen> seen;
    for (std::size_t k = 0; k < lives.size(); ++k) {
        Live& live = lives[k];
        if (!live.motion || !live.group) continue;
        const int group = live.instruction->GetMotionDummyGroupIndex();
        const float now = live.instruction->GetCurrentFrame();
        seen[live.instruction] = {frame.milliseconds, group, now, live.root};
        const auto before = seen_.find(live.instruction);
        if (rootShares[k] == 0.0 || before == seen_.end() || before->second.milliseconds != lastMilliseconds_ ||
            before->second.group != group)
            continue;  // new this frame: it has not moved yet
        const Seen& then = before->second;
        Placement step = Relative(then.ground, live.root);
        MotionSet& motion = *live.motion;
        const float end = motion.loopEndPosition != kNotSet ? motion.loopEndPosition : motion.length;
        const float start = motion.loopStartPosition != kNotSet ? motion.loopStartPosition : 0.0f;
        const float loop = end - start;
        if (live.group->GetLooping() && motion.HasLength() && loop > 0 && std::fabs(now - then.frame) > 0.5f * loop) {
            const Placement atEnd = RootAt(motion, end), atStart = RootAt(motion, start);
            step = now < then.frame ? Then(Relative(then.ground, atEnd), Relative(atStart, live.root))
                                    : Then(Relative(then.ground, atStart), Relative(atEnd, live.root));
            live.instruction->ApplyFrameToMotion();
        }
        dx += rootShares[k] * step.x;
        dz += rootShares[k] * step.z;
        dh += rootShares[k] * step.heading;
    }
    seen_ = std::move(seen);
    lastMilliseconds_ = frame.milliseconds;
    const Placement move{static_cast<float>(dx), static_cast<float>(dz), static_cast<float>(dh)};
    placement_ = Then(move, placement_);
    frame.placement = placement_;

    // The root keeps its pose off the ground plane and stands at the placement:
    // root' = root * inverse(its ground part) * rest ground part * placement.
    BoneSample& root = frame.bones[kRoot];
    const D3DXMATRIX local = Compose(root);
    D3DXMATRIX away;
    const D3DXMATRIX ground = PlacementMatrix(GroundOf(local));
    D3DXMatrixInverse(&away, nullptr, &ground);
    const D3DXMATRIX placed = PlacementMatrix(placement_);
    const D3DXMATRIX correction = away * PlacementMatrix(reference_) * placed;
    Decompose(local * correction, root);
    for (int b = 0; b < bones_ && b < static_cast<int>(frame.bones.size()); ++b) {
        BoneSample& bone = frame.bones[static_cast<std::size_t>(b)];
        if (underRoot_[static_cast<std::size_t>(b)]) {
            bone.world = bone.world * correction;
        } else {
            // Other frames at the top move with the character, and those below them.
            bone.world = bone.world * placed;
            if (parents_[static_cast<std::size_t>(b)] < 0) Decompose(Compose(bone) * placed, bone);
        }
    }
    // The skin hangs on the bones under the root.
    for (D3DXVECTOR3& v : frame.skin) D3DXVec3TransformCoord(&v, &v, &correction);
}

}  // namespace velmora::play
