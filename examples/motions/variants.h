// One motion rebuilt the way other tools hold it: other bone names, rest
// poses, local axes, lengths and units, in-between bones, the hips at the
// root. The retargeting tests build their skeletons with it, and
// velmora-motions-generate the example motion files a user brings
// (examples/motions).
//
// Every edit applies to the character's frames (its rest pose) and to each
// of its animations' tracks alike; the object data (meshes, skin weights) is
// left as it is, for the caller to rebuild. Unless an edit says otherwise,
// every joint's world position and every bone's world pose, at rest and at
// every key, stay where they were (the one motion, held otherwise); what an
// edit changes is said with it. An edit that names a bone the character
// lacks, or that meets a skeleton it cannot work on, throws
// std::invalid_argument and leaves the character part-way.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/dx8/dx8.h"
#include "host/ximport/character.h"
#include "host/ximport/retarget.h"

namespace velmora::motions {

using Skeleton = std::vector<dx8::MatrixTrack>;
// The sample's bone name -> another family's.
using NameMap = std::map<std::string, std::string>;

inline constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Small math, in the conventions of the X files (row vectors; a * b is a,
// then b).

D3DXQUATERNION Mul(const D3DXQUATERNION& a, const D3DXQUATERNION& b);
D3DXQUATERNION Conj(const D3DXQUATERNION& q);
// The turn by `angle` radians about `axis` (any length).
D3DXQUATERNION Turn(D3DXVECTOR3 axis, double angle);
D3DXMATRIX Matrix(const D3DXQUATERNION& q);
D3DXVECTOR3 Rotate(const D3DXVECTOR3& v, const D3DXQUATERNION& q);
D3DXVECTOR3 Scaled(const D3DXVECTOR3& v, double k);
D3DXVECTOR3 Minus(const D3DXVECTOR3& a, const D3DXVECTOR3& b);
double Length(const D3DXVECTOR3& v);
D3DXVECTOR3 Translation(const D3DXMATRIX& m);
void SetTranslation(D3DXMATRIX& m, const D3DXVECTOR3& t);

// The index of the bone `name`, -1 when there is none.
int IndexOf(const Skeleton& skeleton, const std::string& name);

// ---------------------------------------------------------------------------
// Edits.

// A bone `name` inserted above `child`, its joint at `fraction` of the
// child's offset (0: on the parent's joint, as CMU's hip joints are). Where
// the character has keys it twists about that offset by up to `twist`
// radians (a sine over the animation's length) and the child's keys undo the
// twist, so every joint and the child's world pose stay where they were: a
// twist bone as rigs have them, between two bones that keep the motion.
// Changes: one bone more; the child's parent, rest and keys. Between the
// child's keys the twist and its undoing are each interpolated on their own,
// so there the child's world rotation strays from the motion's a little (as
// much as the twist bends off a straight line between two keys).
void InsertAbove(ximport::Character& c, const std::string& child, const std::string& name, double fraction,
                 double twist = 0);

// A leaf bone `name` under `parent`, at `offset` in the parent's frame,
// without keys. Changes: one bone more, at the end of the list.
void AddLeaf(ximport::Character& c, const std::string& parent, const std::string& name, D3DXVECTOR3 offset);

// The rest of `bone` turned by `q` in its own frame (an A-pose from a
// T-pose: the upper arms turned down). Keeps the animation, whose keys hold
// the whole local rotation. Changes: the rest pose of the bone and of
// everything below it.
void TurnRest(ximport::Character& c, const std::string& bone, const D3DXQUATERNION& q);

// Each bone's local axes turned by `frame(i)`: the rest, the keys and the
// children's offsets expressed in the new axes. Keeps every joint, and every
// bone's place and orientation in the body. Changes: the bones' world
// matrices' axes (each bone's by its own turn), so rest and key rotations.
// The character must have no scale keys.
void ChangeFrames(ximport::Character& c, const std::function<D3DXQUATERNION(int)>& frame);

// ChangeFrames with a roll about each bone's own axis (towards its first
// child, else along its offset) of 0.4 + 0.9 i radians for bone i, and for
// every other bone other local axes on top: no two bones' axes alike.
void RollEveryBone(ximport::Character& c);

// Every offset of bone i (rest and translation keys) times factor(its name).
// Changes: the lengths, so the joints; with one factor for every bone, the
// whole motion scaled by it (another unit).
void ScaleLengths(ximport::Character& c, const std::function<double(const std::string&)>& factor);

// The whole character turned by `q` in the world, its motion with it.
// Changes: every world pose, turned by q (another up axis, another facing).
void TurnWorld(ximport::Character& c, const D3DXQUATERNION& q);

// The root frame folded into the hips below it, keys and all, as a BVH
// holds a body: the hips become the root and carry the travel. The root must
// have the hips as its only child, and neither may have scale keys. Changes:
// one bone fewer (the root), the hips' rest and keys.
void HipsAsRoot(ximport::Character& c);

// The animations played `loops` times in a row (a walk that crosses the
// floor for several strides): each root frame carries on from where the
// loop before left it (its pose at the last key, relative to the first, is
// added once per loop), every other track repeats its keys; a key at a
// loop's first tick that meets one at the last tick of the loop before is
// kept once. Keeps the rest pose and the first loop. Changes: the length,
// loops times as long.
void Repeat(ximport::Character& c, int loops);

// Each bone whose name `names` maps takes the name it maps to; the others
// keep theirs.
void Rename(ximport::Character& c, const NameMap& names);

// ---------------------------------------------------------------------------
// Naming families.

// A name written for either side: `%` stands for Left or Right, `#` for L or
// R, `@` for left or right and `$` for l or r.
std::string Sided(std::string name, bool left);
bool IsSided(const std::string& name);

// The sample's bone names in another family's: `root` for its root frame,
// `prefix` + `trunk[bone]` for a bone of the trunk (Hips, Spine, Chest,
// Neck, Head) and `prefix` + Sided(`limbs[part]`) for each side's limb bones
// (Shoulder, UpperArm, LowerArm, Hand, UpperLeg, LowerLeg, Foot, Toes).
NameMap SampleNamesAs(const std::string& prefix, const std::string& root, const NameMap& trunk, const NameMap& limbs);

// Mixamo's ("mixamorig:Hips", "mixamorig:Spine2" for the chest,
// "mixamorig:LeftForeArm"; the root "Armature") and CMU BVH's ("Hips",
// "Spine1" for the chest, "LeftForeArm", "LeftUpLeg", "LeftToeBase"; the
// root "root").
const NameMap& MixamoNames();
const NameMap& CmuNames();

// How much of another rig Variant builds.
enum class Build {
    NamesOnly,   // the names alone
    Everything,  // the names and every edit below
    Turned,      // everything, standing z up and facing +x
    HipsAtRoot,  // everything, the root folded into the hips
};

// `walk` (the sample walk) built as another rig would hold it: `names`, and
// beyond NamesOnly an A-pose (the upper arms' rest turned 45 degrees down),
// every bone rolled and some with other local axes, every offset 1.2 times
// longer and in centimetres, and in-between bones that twist while the
// bones around them keep the motion (Mixamo's Spine1 where `names` calls the
// chest mixamorig:Spine2; else CMU's LowerBack, Neck1, LHipJoint and
// RHipJoint). The world poses are the walk's, 120 times larger; Turned, it
// also stands z up and faces +x, and walks that way; HipsAtRoot, the root
// frame is folded into the hips, which carry the travel as a BVH's do.
ximport::Character Variant(const ximport::Character& walk, const NameMap& names, Build build);

// A bone a naming family adds to the sample's.
struct Extra {
    std::string name;    // '%', '#', '@' and '$' for the sides, as in Sided
    std::string anchor;  // a bone of the family, named the same way
    bool above;          // inserted above the anchor (at half its offset), else a leaf under it
    D3DXVECTOR3 offset;  // of a leaf, for the left side (x mirrored on the right)
    ximport::Role role;  // the role it has on the left side (its mirror on the right)
};
// A naming family: the sample's bones renamed, and the bones the family adds.
struct Family {
    const char* name;
    NameMap names;  // sample bone -> family bone; empty: the sample's own
    std::vector<Extra> extras;
};

// The sample's own names, Mixamo, CMU BVH, the Unreal mannequin, Rigify
// (DEF- bones with their ORG- copies), the Blender metarig, SMPL, 3ds Max
// Biped, Character Creator and a family of other spellings (namespaces,
// capitals, every way of writing a side), each with the bones it adds
// (fingers, twist and end bones, more spine bones).
std::vector<Family> Families();

// `character` (the sample's, without animations) renamed as `family` names
// it, with the family's extra bones.
ximport::Character BuildFamily(const ximport::Character& character, const Family& family);

}  // namespace velmora::motions
