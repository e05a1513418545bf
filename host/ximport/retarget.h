// Retargeting: a motion made for one humanoid skeleton played on another,
// whatever the two call their bones, how they stand at rest, which way their
// bones' local axes point and which unit they measure in.
//
// Three steps, each usable alone:
//   - AssignRoles: each bone's humanoid role, from its name (the naming of
//     CMU BVH, Mixamo, the Unreal mannequin, Blender and Rigify, SMPL, 3ds
//     Max Biped and the sample character) checked against its place in the
//     hierarchy and in the rest pose;
//   - MapSkeletons: for every target bone the source bone of the same role,
//     changed bone by bone by a map file (ReadBoneMap);
//   - Retarget: one animation of the source played on the target, bone by
//     bone in world space (below).
//
// The transfer. Rotations are world rotations of the rest poses and of the
// animation, in D3DX order (a * b: a, then b). For each mapped target bone a
// correction is computed once from the two rest poses:
//   F   the turn that brings the source's body axes (its up axis, and the
//       lateral axis from its right to its left upper leg) onto the
//       target's: the source's facing and up axis become the target's;
//   G   the smallest turn that brings the source bone's rest direction (to
//       the next mapped bone of its chain, as F turns it) onto the target
//       bone's; a bone with no mapped bone after it (a hand, the head, the
//       toes) takes its mapped parent's, the hips none. So a T-pose plays an
//       A-pose motion with its arms where the motion has them;
//   C = Rt,rest * G^-1 * F^-1 * Rs,rest^-1.
// Then at each tick t
//   Rt(t) = C * Rs(t) * F,
// which for skeletons facing alike with bones pointing alike (F = G = I) is
// Rt,rest * Rs,rest^-1 * Rs(t): the source bone's turn from its rest in
// world space, applied to the target bone's rest. The bones' local axes and
// their roll about themselves cancel out. A target bone's local rotation is
// its world rotation after its parent's is undone; a target bone without a
// source keeps its rest (local) pose. Source bones between two mapped ones
// need nothing: the mapped bone's world rotation already holds theirs.
//
// The hips travel. Their hip height h (rest, along the up axis: the hips'
// joint above the lowest foot or toes joint; without feet the size of the
// skeleton) gives the ratio r = h_target / h_source, and the target's hips
// are placed at
//   pt(t) = pt,rest + r * (ps(t) - ps,rest) * F
// in world space (ps is the world position of the source bone mapped to the
// hips, so a root frame's travel above them comes along), then expressed in
// the space of the target hips' parent. Measuring from the feet rather than
// from the ground plane y = 0 keeps files whose rest pose stands elsewhere
// (BVH's hips at the origin) right.
//
// The travel stays on the root. When the target hips have a frame above
// them, the topmost one (the target's root frame, what a player takes root
// motion from) carries the travel on the ground: its translation is its rest
// one plus pt(t) - pt,rest projected onto the target's ground plane (across
// its up axis), and the hips, placed at pt(t) below it as before, keep only
// the rest (the bob along the up axis). So a BVH whose hips carry
// everything, played on a character with a root frame, walks with that frame
// as the character's own walks do, and every joint stays where the hips
// alone would have put it. The root
// frame takes no turn: a source that turns about the up axis (its root
// carrying a turning walk's heading) leaves the heading on the hips. When the
// target hips are the root they carry it all. Every bone but these two
// keeps the target's rest translation: its own lengths, in its own unit.
//
// Nothing here throws; every input, a skeleton's indices and names
// included, may be hostile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/dx8/dx8.h"
#include "host/export.h"
#include "host/status.h"
#include "host/ximport/character.h"

namespace velmora::ximport {

// Humanoid roles. The arm, leg and finger roles come as a left block and a
// right block in the same order (kRightRoles apart), so a role's mirror is
// a fixed offset away.
enum class Role : std::uint8_t {
    None,
    Hips,
    Spine,       // the first spine bone above the hips
    Chest,       // the last spine bone before the neck: it carries the neck and, mostly, the shoulders
    UpperChest,  // with three or more spine bones, the second above the hips
    Neck,        // the first neck bone above the chest
    Head,
    LeftShoulder,  // the clavicle
    LeftUpperArm,
    LeftLowerArm,
    LeftHand,
    LeftUpperLeg,
    LeftLowerLeg,
    LeftFoot,
    LeftToes,
    LeftThumb1,
    LeftThumb2,
    LeftThumb3,
    LeftIndex1,
    LeftIndex2,
    LeftIndex3,
    LeftMiddle1,
    LeftMiddle2,
    LeftMiddle3,
    LeftRing1,
    LeftRing2,
    LeftRing3,
    LeftLittle1,
    LeftLittle2,
    LeftLittle3,
    RightShoulder,
    RightUpperArm,
    RightLowerArm,
    RightHand,
    RightUpperLeg,
    RightLowerLeg,
    RightFoot,
    RightToes,
    RightThumb1,
    RightThumb2,
    RightThumb3,
    RightIndex1,
    RightIndex2,
    RightIndex3,
    RightMiddle1,
    RightMiddle2,
    RightMiddle3,
    RightRing1,
    RightRing2,
    RightRing3,
    RightLittle1,
    RightLittle2,
    RightLittle3,
};
inline constexpr int kRoleCount = static_cast<int>(Role::RightLittle3) + 1;
inline constexpr int kRightRoles = static_cast<int>(Role::RightShoulder) - static_cast<int>(Role::LeftShoulder);

// "hips", "upper chest", "left upper arm", "right index 2"; "none".
VELMORA_API const char* RoleName(Role role);

// The roles of one skeleton's bones.
struct RoleAssignment {
    std::vector<Role> roles;  // one per bone; Role::None for a bone without one
    // One per bone: why the role its name gives was withdrawn (or not
    // given), "" when there is nothing to say.
    std::vector<std::string> notes;
    // What concerns the whole skeleton ("no upper legs: sides are not
    // checked").
    std::vector<std::string> remarks;
    int hips = -1;  // the bone of Role::Hips, -1 without one
    // The skeleton's own axes in its rest pose (world, unit vectors): up is
    // the principal axis nearest to the hips-to-head direction (+y without
    // one), lateral points from the right upper leg to the left one, across
    // up (+x without legs).
    D3DXVECTOR3 up{0, 1, 0};
    D3DXVECTOR3 lateral{1, 0, 0};
    bool hasLateral = false;  // false when no left and right pair gave the lateral axis

    // The bone of `role`, -1 when none has it.
    int Find(Role role) const {
        for (std::size_t i = 0; i < roles.size(); ++i)
            if (roles[i] == role) return static_cast<int>(i);
        return -1;
    }
};

// Each bone's role, from its name and its place. Total: any skeleton (empty,
// one bone, parent indices out of range, which count as roots; any names)
// gets an answer, with each role at most once.
//
// Names are read ignoring case, separators (' ', '_', '-', '.'), camel-case
// word breaks, any namespace before ':' and the prefixes mixamorig, Bip01 /
// Bip001 (any number), DEF-, ORG-, CC_Base_ and ValveBiped; the side is a
// word Left / L / Right / R at either end (LeftArm, L_arm, arm_l, arm.L,
// Bip01 L Thigh, thigh.L.001). The words for each part, per family: hips,
// hip, pelvis (the hips: the topmost such bone with the upper legs below
// it); spine, spine1, spine_01, spine.001, chest, upperchest, torso, abdomen
// (the spine bones, which take spine, upper chest and chest by their order
// from the hips); neck, neck1, neck_01, NeckTwist01 (the first is the neck);
// head; clavicle, collar, shoulder (the shoulder); arm, upperarm, upper_arm,
// shoulder (the upper arm when the same side names an elbow or a wrist and
// no upper arm, as SMPL does); forearm, lowerarm, elbow; hand, wrist (a hand
// below a wrist is none); upleg, upperleg, thigh, hip (with a side); leg,
// lowerleg, calf, shin, knee; foot, ankle (a foot below an ankle is the
// toes); toe, toes, toebase, toe0, ball; thumb, index, middle, ring, pinky,
// little with segment 1 to 3 (Thumb1, thumb_01, f_index.01, HandIndex1;
// Biped's Finger0, Finger01, ... Finger42). LowerBack, LHipJoint,
// FingerBase, twist and end bones have no role. When a skeleton has DEF-
// bones, only they take roles (Rigify's ORG- bones are a copy). Rigify
// names neither its hips nor its neck and head: the hips are the first
// spine bone, which the upper legs hang from, and the neck and the head the
// first and the last spine bones above the one that carries the arms
// (spine.004 to spine.006).
//
// Topology checks the names; where they disagree the role is withdrawn and
// the bone's note says why: every role must be below the hips; a chain runs
// parent to child (shoulder, upper arm, lower arm, hand, fingers; upper leg,
// lower leg, foot, toes), so a bone must be below the last accepted bone
// before it in its chain and have no bone named for another limb or side
// between it and the hips; leg bones lie no higher than the hips (to 2 % of
// the skeleton's size); a left bone lies on the left of the hips and a right
// one on the right (to 1 %, along the lateral axis, found from the upper
// legs: the skeleton's own axes, not x); a left and a right bone of one role
// mirror each other (their lateral offsets from the hips opposite, to a
// tenth of the larger plus 5 % of the skeleton's size), or both lose it. Two
// bones named for one role: the upper one takes it when one is below the
// other, neither otherwise.
VELMORA_API RoleAssignment AssignRoles(const std::vector<dx8::MatrixTrack>& skeleton);

// One line of a map file: the target bone `target` plays the source bone
// `source`; an empty source leaves the target bone at rest.
struct BonePair {
    std::string target;
    std::string source;
    std::string where;  // "FILE:LINE", for messages
};

// The largest map file read, and the longest bone name in one.
inline constexpr std::size_t kMaxBoneMapBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBoneNameBytes = 1024;

// A map file: one `TARGET SOURCE` pair a line, names separated by blanks,
// in double quotes when they hold blanks, '#' or '"' (\" and \\ inside
// quotes); `-` unquoted as the source leaves the target at rest; `#` starts
// a comment; blank lines, CR LF line ends and a UTF-8 byte-order mark are
// fine. Appends the pairs in file order to `pairs`. The file is read with
// xfile::ReadFileBytes (regular files only, at most kMaxBoneMapBytes).
// Errors: "PATH: what" for the file, "PATH:LINE: what" for a line (a line
// with one name or three, an unterminated quote, an empty or overlong name,
// a control character, the same target on two lines). `pairs` is left as
// it was on failure.
VELMORA_API Status ReadBoneMap(const std::string& path, std::vector<BonePair>& pairs);
// The same for a map held in `text`; `name` names it in messages.
VELMORA_API Status ReadBoneMap(std::string_view text, const std::string& name, std::vector<BonePair>& pairs);

// How a target bone found its source.
enum class Match : std::uint8_t {
    NameAndPlace,  // the source bone of its role
    MapFile,       // a line of the map
    Rest,          // none: left at its rest pose
};
// "name and place", "map file", "left at rest".
VELMORA_API const char* MatchName(Match match);

struct BoneMatch {
    std::string name;        // the target bone's
    Role role = Role::None;  // the target bone's role
    int source = -1;         // the source bone, -1 when left at rest
    Match how = Match::Rest;
    // Why it is left at rest, or the map line ("FILE:LINE") that mapped it.
    std::string note;
};

// A source bone that no target bone plays.
struct UnmappedBone {
    int bone = -1;
    // True when its motion still reaches the target: it lies between two
    // mapped bones (or above the hips), whose world rotation holds its own.
    // False when it is dropped.
    bool folded = false;
    std::string note;  // between which bones, or why dropped
};

struct SkeletonMapping {
    std::vector<BoneMatch> bones;          // one per target bone, in target order
    std::vector<std::string> sourceNames;  // the source skeleton's bone names, to recognise it again
    std::vector<UnmappedBone> unmapped;    // the source bones no target bone plays, in source order
    RoleAssignment targetRoles, sourceRoles;
};

// Maps `target` onto `source`: each target bone takes the source bone of its
// role ("name and place"), then each pair of `overrides` replaces that, bone
// by bone ("map file"); a source bone an override takes from another target
// bone leaves that one at rest (a warning says so). Fills `mapping` (left
// empty on failure).
// Errors: an override naming a target bone the target does not have, or a
// source bone the source does not have ("WHERE: no bone \"X\" in the target
// skeleton", and whether the other skeleton has it), or a name two bones
// share; two overrides for one target bone, or two taking one source bone
// (both named with their lines); a skeleton without a bone recognisable as
// the hips; a skeleton that is not humanoid (the roles it has and those it
// lacks of: hips, spine, head, upper arm, lower arm, hand, upper leg, lower
// leg and foot of each side).
VELMORA_API Status MapSkeletons(const std::vector<dx8::MatrixTrack>& target,
                                const std::vector<dx8::MatrixTrack>& source, const std::vector<BonePair>& overrides,
                                SkeletonMapping& mapping);

struct RetargetOptions {
    // 0: keys at the source animation's key ticks (every tick of any of its
    // tracks). Otherwise keys every `stepTicks` from 0 to its last key, and
    // at the last key.
    std::uint32_t stepTicks = 0;
};

// Most keys one Retarget writes (ticks times target bones): beyond it the
// animation is refused rather than grown without bound.
inline constexpr std::size_t kMaxRetargetKeys = std::size_t{1} << 23;

// Plays `source`'s animation `animation` on the rest skeleton `target` by
// `mapping` (MapSkeletons of `target` and `source.frames`), the transfer at
// the top of this file. `out` gets one track per target bone, in target
// order, with its name, parent and rest, and a rotation and a translation
// key at each tick (scale stays the rest's); its name and key rate are the
// source animation's. Errors: no animation `animation`; its tracks not the
// character's frames; a mapping made for other skeletons; more than
// kMaxRetargetKeys keys. `out` is left as it was on failure.
VELMORA_API Status Retarget(const Character& source, std::size_t animation, const std::vector<dx8::MatrixTrack>& target,
                            const SkeletonMapping& mapping, Animation& out, const RetargetOptions& options = {});

}  // namespace velmora::ximport
