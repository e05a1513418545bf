/*
 * Turns one animation of a character file into evenly spaced samples, with a left-right mirrored
 * copy on request. Bake drives it: it reads the file, picks the animation, optionally moves it
 * onto another skeleton, derives the body from the rest pose, samples the tracks and then reflects
 * the samples. The body carries the root, axes, rest orientations and side pairs that sampling and
 * mirroring share, so its arrays and the tracks must list the same bones in the same order.
 * Parents come before children throughout, which lets each pass build world values in a single
 * sweep over the bones.
 */
#include "host/ximport/bake.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "host/ximport/formats.h"
#include "host/ximport/onto.h"
#include "host/ximport/retarget.h"

namespace velmora::ximport {
namespace {

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Small math (row vectors; Mul(a, b) is a, then b).

D3DXQUATERNION Mul(const D3DXQUATERNION& a, const D3DXQUATERNION& b) {
    D3DXQUATERNION q;
    D3DXQuaternionMultiply(&q, &a, &b);
    return q;
}
// The conjugate is the inverse only for unit quaternions, which is why BodyOf normalizes the rest
// orientations that later pass through here.
D3DXQUATERNION Conj(const D3DXQUATERNION& q) { return {-q.x, -q.y, -q.z, q.w}; }
D3DXVECTOR3 Rotate(const D3DXVECTOR3& v, const D3DXQUATERNION& q) {
    D3DXMATRIX m;
    D3DXMatrixRotationQuaternion(&m, &q);
    D3DXVECTOR3 out;
    D3DXVec3TransformNormal(&out, &v, &m);
    return out;
}
float Dot(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return D3DXVec3Dot(&a, &b); }
D3DXVECTOR3 Cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b) {
    D3DXVECTOR3 out;
    D3DXVec3Cross(&out, &a, &b);
    return out;
}
D3DXVECTOR3 Unit(const D3DXVECTOR3& v, const D3DXVECTOR3& fallback) {
    const float length = D3DXVec3Length(&v);
    // Written as a negated comparison so that a NaN length also takes the fallback, along with
    // zero and infinite ones.
    if (!(length > 1e-12f) || !std::isfinite(length)) return fallback;
    return {v.x / length, v.y / length, v.z / length};
}

// The reflection of a world turn in the plane across unit `n`: the rotation
// M q M for the mirror M. Its axis is reflected and its sense reversed, so the
// vector part becomes -(v - 2 (v.n) n).
D3DXQUATERNION Reflect(const D3DXQUATERNION& q, const D3DXVECTOR3& n) {
    // With n = (1, 0, 0), (x, y, z, w) becomes (x, -y, -z, w): a turn about the side axis is kept,
    // while turns about the other two axes reverse.
    const float along = 2 * (q.x * n.x + q.y * n.y + q.z * n.z);
    return {-q.x + along * n.x, -q.y + along * n.y, -q.z + along * n.z, q.w};
}
D3DXVECTOR3 Reflect(const D3DXVECTOR3& p, const D3DXVECTOR3& center, const D3DXVECTOR3& n) {
    // Twice the signed distance from the plane through `center`. With center (1, 0, 0), n = (1, 0,
    // 0) and p = (3, 2, 0) this is 4, and the point lands on (-1, 2, 0).
    const float along = 2 * ((p.x - center.x) * n.x + (p.y - center.y) * n.y + (p.z - center.z) * n.z);
    return {p.x - along * n.x, p.y - along * n.y, p.z - along * n.z};
}

// A rate or a duration as a user writes it: 30, 29.97, 2000.
std::string Number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

// Parents as the interpolate set keeps them: one that is not an earlier bone
// is none.
int ParentOf(const dx8::MatrixTrack& track, std::size_t i) {
    // The cast comes after the sign test, since a negative parent would turn into a huge index. A
    // bone whose parent is refused here is treated as a root by the passes below.
    return track.parent >= 0 && static_cast<std::size_t>(track.parent) < i ? track.parent : -1;
}

// The angle of the world turn `turn` of the root about the body's up axis:
// where it takes the rest facing, seen along up.
double HeadingOf(const BakeBody& body, const D3DXQUATERNION& turn) {
    // The part of the turned facing along up adds nothing to either term, because forward is built
    // perpendicular to up, so leaning forward or back does not count as heading. The two dot
    // products are the sine and cosine of the angle, both scaled alike, and atan2 gives a result
    // within pi of zero.
    const D3DXVECTOR3 facing = Rotate(body.forward, turn);
    return std::atan2(static_cast<double>(Dot(body.up, Cross(body.forward, facing))),
                      static_cast<double>(Dot(body.forward, facing)));
}

// `angle` moved by whole turns to lie within pi of `previous`.
double Unwrapped(double angle, double previous) { return angle + 2 * kPi * std::round((previous - angle) / (2 * kPi)); }

// One frame's root track entry: the root joint's position and its heading,
// unwrapped against the frame before (`heading`, updated).
void PutRoot(const BakeBody& body, const D3DXVECTOR3& position, const D3DXQUATERNION& rootWorld, bool first,
             double& heading, float* root) {
    // Undoing the rest orientation before applying the posed one leaves the world turn away from
    // rest, so a root in its rest pose has heading 0 however its own axes point.
    const double raw = HeadingOf(body, Mul(Conj(body.restWorld[static_cast<std::size_t>(body.root)]), rootWorld));
    // Without unwrapping, a body turning past the back would jump by a whole turn. After 3.1, a
    // raw angle of -3.1 gives round(6.2 / 6.283) = 1 turn to add, and so about 3.183. The running
    // value stays in double and only its stored copy is narrowed to float.
    heading = first ? raw : Unwrapped(raw, heading);
    root[0] = position.x;
    root[1] = position.y;
    root[2] = position.z;
    root[3] = static_cast<float>(heading);
}

// ---------------------------------------------------------------------------
// The side map.

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The sizes must be compared first, as std::equal reads as many characters from b as a has.
    // The casts keep characters with the high bit set from reaching tolower as negative values,
    // which is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
bool Separator(char c) { return c == '_' || c == '.' || c == ' ' || c == '-' || c == ':'; }

// `word` (a side word of `name` at `at`) replaced by `other`, in the case
// the word is written in.
std::string Swapped(const std::string& name, std::size_t at, std::size_t length, std::string_view other) {
    std::string replacement(other);
    const std::string_view word(name.data() + at, length);
    // Upper means no lower-case letter at all, so LEFT gives RIGHT and a lone L gives R. Left
    // fails this test but has a capital first letter, giving Right; left gives right.
    const bool upper =
        std::all_of(word.begin(), word.end(), [](char c) { return !std::islower(static_cast<unsigned char>(c)); });
    const bool capital = std::isupper(static_cast<unsigned char>(word[0])) != 0;
    for (std::size_t i = 0; i < replacement.size(); ++i) {
        const auto c = static_cast<unsigned char>(replacement[i]);
        replacement[i] = static_cast<char>(upper || (capital && i == 0) ? std::toupper(c) : std::tolower(c));
    }
    return name.substr(0, at) + replacement + name.substr(at + length);
}

// The names `name` has on the other side: each side word (Left, Right
// anywhere; L, R at either end or between separators, or first before a
// capital: LHipJoint) swapped, one at a time.
std::vector<std::string> OtherSideNames(const std::string& name) {
    // Candidates are returned in the order they should be tried, with whole words before single
    // letters. A name with two side words yields one candidate for each, never one with both
    // swapped, and a name with no side word yields an empty list.
    std::vector<std::string> out;
    static constexpr std::string_view kWords[][2] = {{"left", "right"}, {"right", "left"}};
    for (const auto& word : kWords)
        for (std::size_t at = 0; at + word[0].size() <= name.size(); ++at)
            if (EqualNoCase(std::string_view(name).substr(at, word[0].size()), word[0]))
                out.push_back(Swapped(name, at, word[0].size(), word[1]));
    for (std::size_t at = 0; at < name.size(); ++at) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[at])));
        if (c != 'l' && c != 'r') continue;
        const bool startsWord = at == 0 || Separator(name[at - 1]);
        const bool endsWord = at + 1 == name.size() || Separator(name[at + 1]);
        // `c` is the lower-cased letter, so differing from it means the name has a capital there.
        // LHip qualifies and gives RHip; lHip does not.
        const bool beforeCapital =
            at == 0 && name[at] != c && at + 1 < name.size() && std::isupper(static_cast<unsigned char>(name[at + 1]));
        if ((startsWord && endsWord) || beforeCapital) out.push_back(Swapped(name, at, 1, c == 'l' ? "r" : "l"));
    }
    return out;
}

// Gives the index of each bone's counterpart, or its own index when it has none. Roles are paired
// first and names only fill in the bones without a role, so a misleading name cannot override a
// recognized limb.
std::vector<int> SideMap(const std::vector<dx8::MatrixTrack>& skeleton, const RoleAssignment& roles) {
    const std::size_t n = skeleton.size();
    std::vector<int> mirror(n);
    for (std::size_t i = 0; i < n; ++i) mirror[i] = static_cast<int>(i);
    // The arithmetic below depends on the order of the Role enum: the left roles start at
    // LeftShoulder, and each right role lies kRightRoles after its left one. Reordering the enum
    // would break the pairing without a compile error.
    constexpr int kFirstLeft = static_cast<int>(Role::LeftShoulder);
    constexpr int kFirstRight = kFirstLeft + kRightRoles;
    for (std::size_t i = 0; i < n && i < roles.roles.size(); ++i) {
        const int role = static_cast<int>(roles.roles[i]);
        if (role < kFirstLeft) continue;
        const int other = roles.Find(static_cast<Role>(role < kFirstRight ? role + kRightRoles : role - kRightRoles));
        // When the opposite role has no bone, the bone stays its own mirror. Having a role, it is
        // not considered for pairing by name either.
        if (other >= 0) mirror[i] = other;
    }
    // A bone can still be paired by name if it has no role and no partner yet.
    auto free = [&](std::size_t i) {
        return mirror[i] == static_cast<int>(i) && (i >= roles.roles.size() || roles.roles[i] == Role::None);
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!free(i) || skeleton[i].name.empty()) continue;
        for (const std::string& other : OtherSideNames(skeleton[i].name)) {
            auto it = std::find_if(skeleton.begin(), skeleton.end(),
                                   [&](const dx8::MatrixTrack& t) { return t.name == other; });
            const auto j = static_cast<std::size_t>(it - skeleton.begin());
            // The end test has to come first, because `j` is then one past the last bone and
            // free(j) would read outside the arrays.
            if (it == skeleton.end() || j == i || !free(j)) continue;
            // Both directions are written together, since MirrorMotion refuses a map in which a
            // partner does not point back.
            mirror[i] = static_cast<int>(j);
            mirror[j] = static_cast<int>(i);
            break;
        }
    }
    return mirror;
}

// ---------------------------------------------------------------------------
// Bake's steps.

// The frames a bake of an animation whose last key is `last` makes at `fps`
// (0 when the rate is out of range).
std::size_t FrameCount(std::uint32_t last, double fps) {
    // The length in output frames. A span of 59.4 is rounded up to 60 steps and makes 61 frames,
    // so the last sample lies at or after the last key; a span of 60 also makes 61. A motion with
    // its only key at 0 makes one frame.
    const double span = static_cast<double>(last) * fps / dx8::kTicksPerSecond;
    const double whole = std::round(span);
    // A last key that falls on a frame (up to the rounding of the product)
    // is that frame, not one more.
    const double steps = std::fabs(span - whole) <= 1e-9 * std::max(1.0, span) ? whole : std::ceil(span);
    return static_cast<std::size_t>(steps) + 1;
}

// A non-negative index wins over a name, an empty name means the first animation, and among
// animations of the same name the first is taken. `index` is written only on success.
Status PickAnimation(const Character& character, const BakeOptions& options, std::size_t& index) {
    const auto& animations = character.animations;
    if (animations.empty()) return Status::Failure("the file holds no animation to bake");
    auto held = [&] {
        std::string names;
        for (const auto& a : animations) names += (names.empty() ? "'" : ", '") + a.name + "'";
        return names;
    };
    if (options.animationIndex >= 0) {
        if (static_cast<std::uint64_t>(options.animationIndex) >= animations.size())
            return Status::Failure("no animation " + std::to_string(options.animationIndex) + "; the file holds " +
                                   std::to_string(animations.size()) + " (" + held() + ")");
        index = static_cast<std::size_t>(options.animationIndex);
        return {};
    }
    if (options.animation.empty()) {
        index = 0;
        return {};
    }
    auto it = std::find_if(animations.begin(), animations.end(),
                           [&](const Animation& a) { return a.name == options.animation; });
    if (it == animations.end())
        return Status::Failure("no animation named '" + options.animation + "'; the file holds " + held());
    index = static_cast<std::size_t>(it - animations.begin());
    return {};
}

}  // namespace

BakeBody BodyOf(const std::vector<dx8::MatrixTrack>& skeleton) {
    BakeBody body;
    const RoleAssignment roles = AssignRoles(skeleton);
    // Without usable hips the first bone serves as the root. For an empty skeleton this is still
    // 0, which SampleTracks rejects along with the missing bones.
    body.root = roles.hips >= 0 && static_cast<std::size_t>(roles.hips) < skeleton.size() ? roles.hips : 0;
    body.up = Unit(roles.up, {0, 1, 0});
    body.lateral = Unit(roles.lateral, {1, 0, 0});
    // The order of the product sets the sign: up (0, 1, 0) and lateral (1, 0, 0) give (0, 0, -1),
    // the same as the fallback.
    body.forward = Unit(Cross(body.up, body.lateral), {0, 0, -1});
    body.hasSides = roles.hasLateral;
    body.mirrorOf = SideMap(skeleton, roles);

    // Rest positions are accumulated as matrices and rest orientations separately as quaternions,
    // so that scale in a rest matrix does not get into the orientations.
    std::vector<D3DXMATRIX> world(skeleton.size());
    body.restWorld.resize(skeleton.size());
    for (std::size_t i = 0; i < skeleton.size(); ++i) {
        D3DXVECTOR3 scale, translation;
        D3DXQUATERNION rotation;
        D3DXMatrixDecompose(&scale, &rotation, &translation, &skeleton[i].rest);
        D3DXQuaternionNormalize(&rotation, &rotation);
        world[i] = skeleton[i].rest;
        const int parent = ParentOf(skeleton[i], i);
        if (parent >= 0) {
            const auto p = static_cast<std::size_t>(parent);
            D3DXMatrixMultiply(&world[i], &world[i], &world[p]);
            // The bone's own rotation comes first and its parent's world rotation second. The
            // parent's entry is already final, as ParentOf only lets earlier bones through.
            // Normalizing after each product keeps rounding from growing down a long chain.
            rotation = Mul(rotation, body.restWorld[p]);
            D3DXQuaternionNormalize(&rotation, &rotation);
        }
        body.restWorld[i] = rotation;
    }
    if (!world.empty()) {
        // The mirror plane passes through the root joint's rest position, so a motion that starts
        // off to one side is reflected to the other side of that point.
        const D3DXMATRIX& root = world[static_cast<std::size_t>(body.root)];
        body.center = {root._41, root._42, root._43};
    }
    return body;
}

Status SampleTracks(const std::vector<dx8::MatrixTrack>& tracks, const BakeBody& body, double fps, BakedMotion& out) {
    if (!std::isfinite(fps) || fps <= 0 || fps > dx8::kTicksPerSecond)
        return Status::Failure("the frame rate must be above 0 and at most " + std::to_string(dx8::kTicksPerSecond) +
                               " frames a second (it is " + Number(fps) + ")");
    const std::size_t bones = tracks.size();
    if (bones == 0) return Status::Failure("the motion has no bones to bake");
    // Casting a negative root to an unsigned type makes it huge, so this one comparison refuses
    // both ends of the range.
    if (body.restWorld.size() != bones || body.mirrorOf.size() != bones || static_cast<std::size_t>(body.root) >= bones)
        return Status::Failure("the motion has " + std::to_string(bones) + " bones and its skeleton " +
                               std::to_string(body.restWorld.size()));
    const std::uint32_t last = LastTick(tracks);
    // Checked in double first: a huge rate times a long motion overflows a count.
    const double estimate = static_cast<double>(last) * fps / dx8::kTicksPerSecond + 2;
    // Adding 2 to the span bounds the real frame count from above, as rounding up adds less than
    // one frame and the frame at time 0 adds one more.
    if (estimate * static_cast<double>(bones) > static_cast<double>(kMaxBakeSamples))
        return Status::Failure("a bake of " + std::to_string(bones) + " bones over " +
                               Number(static_cast<double>(last) / dx8::kTicksPerSecond) + " s at " + Number(fps) +
                               " frames a second makes more than " + std::to_string(kMaxBakeSamples) + " samples");
    const std::size_t frames = FrameCount(last, fps);

    Zyn_DX8_MatrixInterpolateSet set;
    for (std::size_t i = 0; i < bones; ++i) set.SetMatrixFrames(static_cast<int>(i), tracks[i]);
    std::vector<int> parents(bones);
    for (std::size_t i = 0; i < bones; ++i) parents[i] = ParentOf(tracks[i], i);

    BakedMotion motion;
    motion.frames = frames;
    motion.bones = bones;
    // Values are stored frame by frame, then bone by bone. With 20 bones, the rotation of bone 3
    // in frame 2 starts at (2 * 20 + 3) * 4 = 172.
    motion.rotations.resize(frames * bones * 4);
    motion.positions.resize(frames * bones * 3);
    motion.root.resize(frames * 4);
    std::vector<D3DXMATRIX> world(bones);
    std::vector<D3DXQUATERNION> turns(bones);
    double heading = 0;
    // The set is asked for times in units of kFramesPerSecond, not of `fps`. Baking at half that
    // rate makes output frames 0, 1, 2 read times 0, 2, 4.
    for (std::size_t f = 0; f < frames; ++f) {
        // Each frame's time from its index alone, so that no error adds up.
        const auto frame = static_cast<float>(static_cast<double>(f) * dx8::kFramesPerSecond / fps);
        float* rotation = &motion.rotations[f * bones * 4];
        float* position = &motion.positions[f * bones * 3];
        for (std::size_t b = 0; b < bones; ++b) {
            const D3DXMATRIX local = set.GetMatrixFromTime(frame, static_cast<int>(b));
            // This call takes no time, so it relies on the GetMatrixFromTime call for the same
            // bone just before it; keep the two together and in this order.
            const D3DXQUATERNION q = set.GetCurrentSlerpQuaterion(static_cast<int>(b));
            world[b] = local;
            turns[b] = q;
            if (parents[b] >= 0) {
                const auto p = static_cast<std::size_t>(parents[b]);
                D3DXMatrixMultiply(&world[b], &local, &world[p]);
                turns[b] = Mul(q, turns[p]);
            }
            // Rotations are stored relative to the parent but positions in world space.
            // MirrorMotion depends on this: it rebuilds world turns from the rotations and
            // reflects the positions directly.
            rotation[b * 4 + 0] = q.x;
            rotation[b * 4 + 1] = q.y;
            rotation[b * 4 + 2] = q.z;
            rotation[b * 4 + 3] = q.w;
            position[b * 3 + 0] = world[b]._41;
            position[b * 3 + 1] = world[b]._42;
            position[b * 3 + 2] = world[b]._43;
        }
        const auto r = static_cast<std::size_t>(body.root);
        PutRoot(body, {world[r]._41, world[r]._42, world[r]._43}, turns[r], f == 0, heading, &motion.root[f * 4]);
    }
    // Every failure returns before this point, so a failed call leaves `out` as it was.
    out = std::move(motion);
    return {};
}

// Reflects a sampled motion across the body's side plane, handing each bone's movement to its
// partner. `parents` must be those the motion was sampled with, or the world turns come out wrong.
// On false, `out` is unchanged.
bool MirrorMotion(const BakedMotion& motion, const BakeBody& body, const std::vector<int>& parents, BakedMotion& out) {
    const std::size_t bones = motion.bones, frames = motion.frames;
    if (!body.hasSides || bones == 0 || parents.size() != bones || body.mirrorOf.size() != bones ||
        body.restWorld.size() != bones || static_cast<std::size_t>(body.root) >= bones ||
        motion.rotations.size() != frames * bones * 4 || motion.positions.size() != frames * bones * 3)
        return false;
    for (std::size_t b = 0; b < bones; ++b) {
        // The map must be its own inverse. Each output bone is then written exactly once per
        // frame; otherwise some would keep stale or zero values.
        const int m = body.mirrorOf[b];
        if (m < 0 || static_cast<std::size_t>(m) >= bones ||
            body.mirrorOf[static_cast<std::size_t>(m)] != static_cast<int>(b))
            return false;
        // World turns are built in one pass below, which reads the parent's entry before the
        // bone's own.
        if (parents[b] >= static_cast<int>(b)) return false;
    }
    BakedMotion mirrored;
    mirrored.frames = frames;
    mirrored.bones = bones;
    mirrored.rotations.resize(motion.rotations.size());
    mirrored.positions.resize(motion.positions.size());
    mirrored.root.resize(frames * 4);
    std::vector<D3DXQUATERNION> world(bones), turned(bones);
    double heading = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        const float* rotation = &motion.rotations[f * bones * 4];
        const float* position = &motion.positions[f * bones * 3];
        float* outRotation = &mirrored.rotations[f * bones * 4];
        float* outPosition = &mirrored.positions[f * bones * 3];
        for (std::size_t b = 0; b < bones; ++b) {
            const D3DXQUATERNION q{rotation[b * 4], rotation[b * 4 + 1], rotation[b * 4 + 2], rotation[b * 4 + 3]};
            world[b] = parents[b] >= 0 ? Mul(q, world[static_cast<std::size_t>(parents[b])]) : q;
        }
        for (std::size_t b = 0; b < bones; ++b) {
            const auto m = static_cast<std::size_t>(body.mirrorOf[b]);
            // What is reflected is the world turn away from rest, not the orientation itself. The
            // partner's own rest orientation then takes the reflected turn, so a bone at rest puts
            // its partner at rest even when the two have differently oriented axes.
            const D3DXQUATERNION turn = Reflect(Mul(Conj(body.restWorld[b]), world[b]), body.lateral);
            turned[m] = Mul(body.restWorld[m], turn);
            const D3DXVECTOR3 p = Reflect(D3DXVECTOR3{position[b * 3], position[b * 3 + 1], position[b * 3 + 2]},
                                          body.center, body.lateral);
            outPosition[m * 3 + 0] = p.x;
            outPosition[m * 3 + 1] = p.y;
            outPosition[m * 3 + 2] = p.z;
        }
        // This needs its own loop: `turned` is filled in partner order, so a bone's parent may not
        // be written until the loop above has ended. As world is local then parent, multiplying by
        // the parent's inverse on the right recovers the local rotation.
        for (std::size_t b = 0; b < bones; ++b) {
            const D3DXQUATERNION local =
                parents[b] >= 0 ? Mul(turned[b], Conj(turned[static_cast<std::size_t>(parents[b])])) : turned[b];
            outRotation[b * 4 + 0] = local.x;
            outRotation[b * 4 + 1] = local.y;
            outRotation[b * 4 + 2] = local.z;
            outRotation[b * 4 + 3] = local.w;
        }
        const auto r = static_cast<std::size_t>(body.root);
        // The heading is worked out again from the mirrored root and unwrapped along its own
        // frames, rather than by negating the source's heading.
        PutRoot(body, {outPosition[r * 3], outPosition[r * 3 + 1], outPosition[r * 3 + 2]}, turned[r], f == 0, heading,
                &mirrored.root[f * 4]);
    }
    out = std::move(mirrored);
    return true;
}

Result<Baked> Bake(const std::string& path, const BakeOptions& options) {
    // Adds the path of the animation file to a message. Failures of ReadCharacter are returned
    // without it.
    auto failed = [&path](const std::string& what) { return Status::Failure(path + ": " + what); };
    Result<Character> read = ReadCharacter(path);
    if (!read) return read;
    Character& character = read.value;
    std::size_t index = 0;
    if (Status picked = PickAnimation(character, options, index); !picked) return failed(picked.error);
    // The skeleton and the tracks are indexed together from here on, so their counts must agree.
    if (character.animations[index].tracks.size() != character.frames.size())
        return failed("the animation's tracks are not the skeleton's frames");

    Result<Baked> baked;
    baked.warnings = character.notices;
    // These live outside the branch below because `tracks` may point to `retargeted` until the
    // sampling is done.
    std::vector<dx8::MatrixTrack> retargeted, skeleton;
    const std::vector<dx8::MatrixTrack>* tracks = &character.animations[index].tracks;
    if (!options.skeleton.empty()) {
        Result<Character> readTarget = ReadCharacter(options.skeleton);
        if (!readTarget) return readTarget;
        Character& target = readTarget.value;
        Animation moved;
        const RetargetTarget onto{target.frames, options.boneMap};
        if (Status done = RetargetOnto(character, index, onto, moved); !done)
            return failed("cannot be retargeted onto " + options.skeleton + ": " + done.error);
        retargeted = std::move(moved.tracks);
        // The target's frames are moved out only now, after RetargetOnto has worked with them.
        skeleton = std::move(target.frames);
        tracks = &retargeted;
    } else {
        // Only the frames are moved out of `character`; its animations stay in place, as `tracks`
        // still points into them and the name is read from them below.
        skeleton = std::move(character.frames);
    }

    Baked& result = baked.value;
    result.animation = character.animations[index].name;
    result.fps = options.fps;
    // After retargeting this is the target's skeleton, so the rest pose, root and side pairs
    // belong to the bones that the tracks now move.
    result.body = BodyOf(skeleton);
    for (std::size_t i = 0; i < tracks->size(); ++i) {
        result.names.push_back((*tracks)[i].name);
        result.parents.push_back(ParentOf((*tracks)[i], i));
    }
    if (Status sampled = SampleTracks(*tracks, result.body, options.fps, result.motion); !sampled)
        return failed(sampled.error);
    if (options.mirror) {
        // MirrorMotion would refuse this too, but testing here lets the message name the reason.
        if (!result.body.hasSides)
            return failed("cannot be mirrored: the skeleton has no left and right upper legs to tell its sides by");
        if (!MirrorMotion(result.motion, result.body, result.parents, result.mirror))
            return failed("cannot be mirrored: its side map does not pair its bones both ways");
        result.hasMirror = true;
    }
    return baked;
}

}  // namespace velmora::ximport
