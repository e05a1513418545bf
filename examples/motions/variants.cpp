/*
 * Turns one walk into the same walk on differently built skeletons: extra joints, other bone
 * frames, other lengths, another root, more loops, other bone names. The edits work in place on
 * the rest pose (c.frames) and on the tracks of the animations together, and they rely on these
 * lists holding the same bones at the same indices, parents before children. They compensate the
 * keys or rests for what they change, where the motion is meant to stay. Bones are looked up by
 * their current name, so Variant edits under the sample's names and renames last, while
 * BuildFamily renames first because its extras are anchored to the family's own names.
 */
#include "examples/motions/variants.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace velmora::motions {

namespace xi = velmora::ximport;
using xi::Role;

// ---------------------------------------------------------------------------
// Small math.

D3DXQUATERNION Mul(const D3DXQUATERNION& a, const D3DXQUATERNION& b) {
    // D3DX order: the result turns by a first and then by b, the same reading as the matrix
    // product a * b with row vectors. The key formulas below depend on it; swapping the arguments
    // turns in the wrong frame.
    D3DXQUATERNION q;
    D3DXQuaternionMultiply(&q, &a, &b);
    return q;
}
// The conjugate is the inverse only for a quaternion of unit length, which is what the rotations
// here are.
D3DXQUATERNION Conj(const D3DXQUATERNION& q) { return {-q.x, -q.y, -q.z, q.w}; }
D3DXQUATERNION Turn(D3DXVECTOR3 axis, double angle) {
    D3DXQUATERNION q;
    // The axis may have any length other than zero, since D3DX normalizes it; InsertAbove passes a
    // whole bone offset and guards the zero case itself.
    D3DXQuaternionRotationAxis(&q, &axis, static_cast<float>(angle));
    return q;
}
D3DXMATRIX Matrix(const D3DXQUATERNION& q) {
    D3DXMATRIX m;
    D3DXMatrixRotationQuaternion(&m, &q);
    return m;
}
D3DXVECTOR3 Rotate(const D3DXVECTOR3& v, const D3DXQUATERNION& q) {
    const D3DXMATRIX m = Matrix(q);
    D3DXVECTOR3 out;
    // TransformNormal uses only the upper 3x3 part, so this turns a direction or an offset about
    // the origin.
    D3DXVec3TransformNormal(&out, &v, &m);
    return out;
}
D3DXVECTOR3 Scaled(const D3DXVECTOR3& v, double k) {
    return {static_cast<float>(v.x * k), static_cast<float>(v.y * k), static_cast<float>(v.z * k)};
}
D3DXVECTOR3 Minus(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double Length(const D3DXVECTOR3& v) { return std::sqrt(double{v.x} * v.x + double{v.y} * v.y + double{v.z} * v.z); }
// With row vectors the translation is the fourth row of the matrix.
D3DXVECTOR3 Translation(const D3DXMATRIX& m) { return {m._41, m._42, m._43}; }
void SetTranslation(D3DXMATRIX& m, const D3DXVECTOR3& t) {
    m._41 = t.x;
    m._42 = t.y;
    m._43 = t.z;
}

int IndexOf(const Skeleton& skeleton, const std::string& name) {
    // The first match wins, so of two bones with one name only the earlier can be reached by the
    // edits.
    for (std::size_t i = 0; i < skeleton.size(); ++i)
        if (skeleton[i].name == name) return static_cast<int>(i);
    return -1;
}

namespace {

// The rest pose and every animation's tracks: what each edit changes alike.
std::vector<Skeleton*> Lists(xi::Character& c) {
    // These point into c itself: they hold only as long as c.animations is not resized. After
    // BuildFamily has cleared the animations the rest pose is the only list.
    std::vector<Skeleton*> lists{&c.frames};
    for (xi::Animation& a : c.animations) lists.push_back(&a.tracks);
    return lists;
}

std::size_t Find(const xi::Character& c, const std::string& name) {
    const int at = IndexOf(c.frames, name);
    // An edit that names a missing bone stops here, before it has changed any list. The index
    // found in c.frames is then used for the animations' tracks as well.
    if (at < 0) throw std::invalid_argument("no bone \"" + name + "\"");
    return static_cast<std::size_t>(at);
}

std::string Lower(std::string s) {
    // std::tolower takes a value of unsigned char range; a plain char can be negative, which would
    // be undefined behaviour.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Edits.

void InsertAbove(xi::Character& c, const std::string& child, const std::string& name, double fraction, double twist) {
    // Splits the step from the parent to `child` in two. The new bone B takes `fraction` of the
    // offset o and a twist about it, and the child's keys are rewritten so that child * B gives
    // the old local pose again at those keys. With o 10 long and a fraction of 0.4, B stands 4
    // from the parent and the child 6 from B; a fraction of 0 puts B on the parent's joint.
    const std::size_t at = Find(c, child);
    for (Skeleton* list : Lists(c)) {
        Skeleton& bones = *list;
        dx8::MatrixTrack& x = bones[at];
        // A copy, because the child's rest is overwritten below while turn() and the key edits
        // still need the full offset.
        const D3DXVECTOR3 o = Translation(x.rest);
        // At least 1, as a list without keys may end at tick 0 and the period is a divisor in
        // turn().
        const double period = std::max<std::uint32_t>(xi::LastTick(bones), 1);
        auto turn = [&](std::uint32_t tick) {
            // No twist asked for, or an offset too short to give an axis: the new bone does not
            // turn.
            if (twist == 0 || Length(o) < 1e-9) return D3DXQUATERNION();
            // One sine wave over the animation, so the twist is zero at both ends and a loop still
            // closes. With a twist of 0.25 and a period of 60 ticks it is 0.25 radians at tick 15,
            // 0 at 30 and -0.25 at 45.
            return Turn(o, twist * std::sin(2 * kPi * tick / period));
        };
        dx8::MatrixTrack bone;
        bone.name = name;
        bone.hasName = true;
        // Read before the indices are shifted and before x.parent is changed below: the new bone
        // takes the child's old place under this parent.
        bone.parent = x.parent;
        SetTranslation(bone.rest, Scaled(o, fraction));
        std::vector<std::uint32_t> ticks;
        for (const auto& k : x.rotationKeys) ticks.push_back(k.tick);
        for (const auto& k : x.translationKeys) ticks.push_back(k.tick);
        std::sort(ticks.begin(), ticks.end());
        // unique drops only neighbours that are equal, so the sort has to come first. A tick with
        // both a rotation and a translation key gives the new bone one key.
        ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
        for (std::uint32_t tick : ticks) bone.rotationKeys.push_back({tick, turn(tick)});
        // The child turns first and its parent after it, so the inverse twist goes on the right: k
        // * conj(turn) * turn is k again.
        for (auto& k : x.rotationKeys) k.value = Mul(k.value, Conj(turn(k.tick)));
        // Undoes the new bone's step and then its twist, in that order. The new bone applies them
        // the other way round, twist and then step, which brings back the old translation.
        for (auto& k : x.translationKeys) k.value = Rotate(Minus(k.value, Scaled(o, fraction)), Conj(turn(k.tick)));
        // What is left of the offset lies along the twist axis, so the new bone's twist does not
        // move it and the rest needs no counter-turn.
        SetTranslation(x.rest, Scaled(o, 1 - fraction));
        // The insertion moves the bones from `at` on up by one, the child included, so references
        // to them go up too. With `at` 3, a parent index of 3 becomes 4 and 2 stays.
        for (auto& b : bones)
            if (b.parent >= static_cast<int>(at)) ++b.parent;
        // Has to be set before the insertion, which can reallocate the vector and leaves x no
        // longer referring to the child. `at` is the index the new bone is about to get.
        x.parent = static_cast<int>(at);
        bones.insert(bones.begin() + static_cast<std::ptrdiff_t>(at), std::move(bone));
    }
}

void AddLeaf(xi::Character& c, const std::string& parent, const std::string& name, D3DXVECTOR3 offset) {
    // Appending leaves the existing indices as they are and keeps parents before children, so one
    // index serves for each list.
    const int p = static_cast<int>(Find(c, parent));
    for (Skeleton* list : Lists(c)) {
        dx8::MatrixTrack bone;
        bone.name = name;
        bone.hasName = true;
        bone.parent = p;
        // A rest offset and no keys, in the animations as in the rest pose.
        SetTranslation(bone.rest, offset);
        list->push_back(std::move(bone));
    }
}

void TurnRest(xi::Character& c, const std::string& bone, const D3DXQUATERNION& q) {
    const std::size_t at = Find(c, bone);
    for (Skeleton* list : Lists(c)) {
        D3DXMATRIX& rest = (*list)[at].rest;
        // Multiplying on the left turns the bone about its own joint, in its own frame: the rest's
        // translation row stays as it was. The keys are left alone, so a keyed rotation still
        // gives the same pose and only the rest differs from it.
        rest = Matrix(q) * rest;
    }
}

void ChangeFrames(xi::Character& c, const std::function<D3DXQUATERNION(int)>& frame) {
    // Gives bone i's own axes the turn x[i] without moving any joint. A world matrix W becomes X *
    // W, so a local matrix, which is W times the inverse of its parent's W, becomes X * L *
    // conj(Xp).
    std::vector<D3DXQUATERNION> x;
    // The frames are collected before anything is written, so `frame` may look at the skeleton as
    // it was.
    for (std::size_t i = 0; i < c.frames.size(); ++i) x.push_back(frame(static_cast<int>(i)));
    // A scale runs along the bone's own axes, and scale keys could not in general follow when
    // those axes turn. The check covers the lists before the first write, so a throw leaves the
    // character unchanged.
    for (Skeleton* list : Lists(c))
        for (const dx8::MatrixTrack& b : *list)
            if (!b.scaleKeys.empty()) throw std::invalid_argument("bone \"" + b.name + "\" has scale keys");
    for (Skeleton* list : Lists(c)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            dx8::MatrixTrack& b = (*list)[i];
            // A root has no parent whose axes changed, so its right-hand factor is no turn.
            const D3DXQUATERNION xp = b.parent >= 0 ? x[static_cast<std::size_t>(b.parent)] : D3DXQUATERNION();
            b.rest = Matrix(x[i]) * b.rest * Matrix(Conj(xp));
            for (auto& k : b.rotationKeys) k.value = Mul(Mul(x[i], k.value), Conj(xp));
            // The offset is measured in the parent's axes, so only the parent's turn touches it;
            // x[i] turns about the joint itself.
            for (auto& k : b.translationKeys) k.value = Rotate(k.value, Conj(xp));
        }
    }
}

void RollEveryBone(xi::Character& c) {
    // The turns are worked out from the untouched rests and handed to ChangeFrames in one go;
    // turning bone by bone would let a changed offset set the axis of a later bone.
    std::vector<D3DXQUATERNION> frames;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        D3DXVECTOR3 axis{0, 1, 0};
        bool child = false;
        // The first child that stands away from the joint gives the bone's direction. Starting at
        // i + 1 relies on children coming after their parent.
        for (std::size_t j = i + 1; j < c.frames.size() && !child; ++j)
            if (c.frames[j].parent == static_cast<int>(i) && Length(Translation(c.frames[j].rest)) > 1e-6) {
                axis = Translation(c.frames[j].rest);
                child = true;
            }
        // A leaf, or a bone whose children sit on its own joint, continues the direction in which
        // it hangs from its parent. That offset is in the parent's axes, so the inverse of the
        // rest rotation brings it into the bone's own. If this is zero too, the y axis stays.
        if (!child && Length(Translation(c.frames[i].rest)) > 1e-6) {
            D3DXVECTOR3 s, t;
            D3DXQUATERNION r;
            D3DXMatrixDecompose(&s, &r, &t, &c.frames[i].rest);
            axis = Rotate(t, Conj(r));
        }
        // The angle grows with the index, so neighbours differ: 0.4 radians for bone 0, 1.3 for
        // bone 1, 2.2 for bone 2.
        D3DXQUATERNION q = Turn(axis, 0.4 + 0.9 * static_cast<double>(i));
        // Odd bones are tipped about a slanted axis as well, so that their length no longer runs
        // along the local direction it had. Bone 1 gets 1.5 radians more.
        if (i % 2 == 1) q = Mul(q, Turn({0.3f, -0.5f, 0.8f}, 1.3 + 0.2 * static_cast<double>(i)));
        frames.push_back(q);
    }
    ChangeFrames(c, [&](int i) { return frames[static_cast<std::size_t>(i)]; });
}

void ScaleLengths(xi::Character& c, const std::function<double(const std::string&)>& factor) {
    for (Skeleton* list : Lists(c))
        for (dx8::MatrixTrack& b : *list) {
            // The factor is chosen by the bone's own name but scales its offset from the parent,
            // that is, the length of the segment above it. For a root it scales the height and the
            // travel. Rotations and scale keys stay.
            const double k = factor(b.name);
            SetTranslation(b.rest, Scaled(Translation(b.rest), k));
            for (auto& key : b.translationKeys) key.value = Scaled(key.value, k);
        }
}

void TurnWorld(xi::Character& c, const D3DXQUATERNION& q) {
    for (Skeleton* list : Lists(c))
        for (dx8::MatrixTrack& root : *list) {
            // Only roots are turned; the other bones are relative to their parents and follow.
            if (root.parent >= 0) continue;
            // Multiplied on the right, so the turn comes after the root's own pose, about the
            // world's origin: the root's position swings round with it.
            root.rest = root.rest * Matrix(q);
            for (auto& k : root.rotationKeys) k.value = Mul(k.value, q);
            for (auto& k : root.translationKeys) k.value = Rotate(k.value, q);
        }
}

void HipsAsRoot(xi::Character& c) {
    // Folds bone 0 into bone 1 and removes it. That works only if bone 1 is its child and, by the
    // loop below, no other bone hangs from it, since such a bone would lose the root's motion.
    if (c.frames.size() < 2 || c.frames[0].parent >= 0 || c.frames[1].parent != 0)
        throw std::invalid_argument("the second bone is not the only child of the root");
    for (std::size_t i = 2; i < c.frames.size(); ++i)
        if (c.frames[i].parent == 0)
            throw std::invalid_argument("bone \"" + c.frames[i].name + "\" hangs from the root too");
    for (Skeleton* list : Lists(c)) {
        Skeleton& bones = *list;
        const dx8::MatrixTrack& root = bones[0];
        dx8::MatrixTrack& hips = bones[1];
        if (!root.scaleKeys.empty() || !hips.scaleKeys.empty())
            throw std::invalid_argument("the root or the hips have scale keys");
        std::vector<dx8::QuaternionKey> rotations;
        std::vector<dx8::VectorKey> translations;
        // The product of two moving bones needs a key where either of them has one, so the ticks
        // are taken from both tracks. The new keys go to separate vectors because LocalMatrix
        // still reads the old ones at later ticks.
        for (std::uint32_t tick : xi::KeyTicks({root, hips})) {
            // Child first, then parent: the hips' pose as seen from outside the old root.
            const D3DXMATRIX m = xi::LocalMatrix(hips, tick) * xi::LocalMatrix(root, tick);
            D3DXVECTOR3 s, t;
            D3DXQUATERNION q;
            D3DXMatrixDecompose(&s, &q, &t, &m);
            rotations.push_back({tick, q});
            translations.push_back({tick, t});
        }
        hips.rest = hips.rest * root.rest;
        hips.rotationKeys = std::move(rotations);
        hips.translationKeys = std::move(translations);
        bones.erase(bones.begin());
        // With bone 0 gone the indices fall by one: the hips' parent goes from 0 to -1, which
        // makes them the root, and their children's from 1 to 0.
        for (dx8::MatrixTrack& b : bones)
            if (b.parent >= 0) --b.parent;
    }
}

namespace {

// `keys` (of one track, in tick order) `loops` times, loop n's shifted by n
// x `length` and changed by `value(n, key)`; a first key that meets the last
// one of the loop before is left out.
template <typename Key, typename Value>
std::vector<Key> Repeated(const std::vector<Key>& keys, int loops, std::uint32_t length, const Value& value) {
    std::vector<Key> out;
    for (int n = 0; n < loops; ++n)
        for (const Key& key : keys) {
            const std::uint32_t tick = key.tick + static_cast<std::uint32_t>(n) * length;
            // For keys at 0, 10 and 20 and a length of 20, two loops give 0, 10, 20, 30, 40: the
            // second loop's first key falls on 20 and is skipped, so ticks rise strictly and the
            // earlier loop's last key wins.
            if (!out.empty() && out.back().tick >= tick) continue;
            out.push_back({tick, value(n, key)});
        }
    return out;
}

}  // namespace

void Repeat(xi::Character& c, int loops) {
    if (loops < 1) throw std::invalid_argument("fewer than one loop");
    for (xi::Animation& a : c.animations) {
        // Taken over the animation's tracks together, so that a track whose keys end early is
        // still shifted by the same loop length as the others.
        const std::uint32_t length = xi::LastTick(a.tracks);
        // Ticks are 32-bit, and 4e9 is just below their limit of about 4.29e9. The product is
        // formed in double so that the check cannot wrap round itself.
        if (static_cast<double>(length) * loops > 4e9) throw std::invalid_argument("the loops would be too long");
        for (dx8::MatrixTrack& track : a.tracks) {
            if (track.parent >= 0) {
                // Bones below the root simply play the same keys again; the travel from loop to
                // loop is the root's alone.
                auto same = [](int, const auto& key) { return key.value; };
                track.rotationKeys = Repeated(track.rotationKeys, loops, length, same);
                track.scaleKeys = Repeated(track.scaleKeys, loops, length, same);
                track.translationKeys = Repeated(track.translationKeys, loops, length, same);
                continue;
            }
            if (!track.scaleKeys.empty()) throw std::invalid_argument("root \"" + track.name + "\" has scale keys");
            // One loop's move, in the root's own frame: after n loops the
            // root stands at its pose times move^n.
            D3DXMATRIX first = xi::LocalMatrix(track, 0), inverse;
            D3DXMatrixInverse(&inverse, nullptr, &first);
            // As first * inverse(first) * last is last, a loop begins exactly where the one before
            // it ended, and the key Repeated skips at the seam loses nothing. A root that goes
            // from z 0 to z -1.5 runs from -1.5 to -3 in the second loop.
            const D3DXMATRIX move = inverse * xi::LocalMatrix(track, length);
            // moves[n] is move to the power n, beginning with the identity, so the first loop
            // keeps its own poses.
            std::vector<D3DXMATRIX> moves{D3DXMATRIX()};
            for (int n = 1; n < loops; ++n) moves.push_back(moves.back() * move);
            D3DXVECTOR3 s, t;
            D3DXQUATERNION turn;
            D3DXMatrixDecompose(&s, &turn, &t, &move);
            // A copy, since track.rotationKeys is replaced before the translation keys are
            // computed, and pose() must read the original keys for both.
            const dx8::MatrixTrack source = track;
            auto pose = [&](int n, std::uint32_t tick, D3DXQUATERNION& rotation, D3DXVECTOR3& translation) {
                const D3DXMATRIX m = xi::LocalMatrix(source, tick) * moves[static_cast<std::size_t>(n)];
                D3DXVECTOR3 scale;
                D3DXMatrixDecompose(&scale, &rotation, &translation, &m);
            };
            // A root that turns over a loop needs rotation keys even where it
            // had none.
            std::vector<dx8::QuaternionKey> rotations = source.rotationKeys;
            if (rotations.empty() && std::fabs(turn.w) < 1 - 1e-7)
                for (const auto& k : source.translationKeys) rotations.push_back({k.tick, D3DXQUATERNION()});
            track.rotationKeys = Repeated(rotations, loops, length, [&](int n, const dx8::QuaternionKey& key) {
                D3DXQUATERNION q;
                D3DXVECTOR3 p;
                pose(n, key.tick, q, p);
                return q;
            });
            track.translationKeys =
                Repeated(source.translationKeys, loops, length, [&](int n, const dx8::VectorKey& key) {
                    D3DXQUATERNION q;
                    D3DXVECTOR3 p;
                    pose(n, key.tick, q, p);
                    return p;
                });
        }
    }
}

void Rename(xi::Character& c, const NameMap& names) {
    for (Skeleton* list : Lists(c))
        for (dx8::MatrixTrack& b : *list)
            if (auto it = names.find(b.name); it != names.end()) b.name = it->second;
}

// ---------------------------------------------------------------------------
// Naming families.

std::string Sided(std::string name, bool left) {
    // The four marks are the ways to write a side: "%Arm" becomes "LeftArm", "#Thumb" becomes
    // "LThumb", "@_hip" becomes "left_hip" and "hand_$" becomes "hand_l". The words contain no
    // mark, so the replacing loop below comes to an end.
    const std::pair<char, const char*> words[] = {{'%', left ? "Left" : "Right"},
                                                  {'#', left ? "L" : "R"},
                                                  {'@', left ? "left" : "right"},
                                                  {'$', left ? "l" : "r"}};
    for (const auto& [mark, word] : words)
        for (std::size_t at; (at = name.find(mark)) != std::string::npos;) name.replace(at, 1, word);
    return name;
}
bool IsSided(const std::string& name) { return name.find_first_of("%#@$") != std::string::npos; }

NameMap SampleNamesAs(const std::string& prefix, const std::string& root, const NameMap& trunk, const NameMap& limbs) {
    // The root's name is taken as given, without the prefix; a family that wants one there has to
    // write it out.
    NameMap names{{"Character", root}};
    for (const auto& [sample, theirs] : trunk) names[sample] = prefix + theirs;
    // A limb entry stands for two bones: {"UpperArm", "%Arm"} with the prefix "mixamorig:" maps
    // LeftUpperArm to mixamorig:LeftArm and RightUpperArm to mixamorig:RightArm.
    for (const auto& [part, theirs] : limbs)
        for (bool left : {true, false}) names[(left ? "Left" : "Right") + part] = prefix + Sided(theirs, left);
    return names;
}

const NameMap& MixamoNames() {
    // Built on the first call and shared by reference afterwards. The chest is Spine2, which
    // leaves the name Spine1 free for the joint that Variant and Families put above it.
    static const NameMap names =
        SampleNamesAs("mixamorig:", "Armature",
                      {{"Hips", "Hips"}, {"Spine", "Spine"}, {"Chest", "Spine2"}, {"Neck", "Neck"}, {"Head", "Head"}},
                      {{"Shoulder", "%Shoulder"},
                       {"UpperArm", "%Arm"},
                       {"LowerArm", "%ForeArm"},
                       {"Hand", "%Hand"},
                       {"UpperLeg", "%UpLeg"},
                       {"LowerLeg", "%Leg"},
                       {"Foot", "%Foot"},
                       {"Toes", "%ToeBase"}});
    return names;
}

const NameMap& CmuNames() {
    static const NameMap names =
        SampleNamesAs("", "root",
                      {{"Hips", "Hips"}, {"Spine", "Spine"}, {"Chest", "Spine1"}, {"Neck", "Neck"}, {"Head", "Head"}},
                      {{"Shoulder", "%Shoulder"},
                       {"UpperArm", "%Arm"},
                       {"LowerArm", "%ForeArm"},
                       {"Hand", "%Hand"},
                       {"UpperLeg", "%UpLeg"},
                       {"LowerLeg", "%Leg"},
                       {"Foot", "%Foot"},
                       {"Toes", "%ToeBase"}});
    return names;
}

xi::Character Variant(const xi::Character& walk, const NameMap& names, Build build) {
    xi::Character c = walk;
    if (build != Build::NamesOnly) {
        // The chest's name tells the two builds apart: this one gets Mixamo's extra joint, and
        // another map gets the CMU joints. Names other than NamesOnly builds need a "Chest" entry,
        // as at() throws without it.
        if (names.at("Chest") == "mixamorig:Spine2") {
            InsertAbove(c, "Chest", "mixamorig:Spine1", 0.5, 0.3);
        } else {
            InsertAbove(c, "Spine", "LowerBack", 0.4, 0.25);
            InsertAbove(c, "Head", "Neck1", 0.5, 0.3);
            InsertAbove(c, "LeftUpperLeg", "LHipJoint", 0, 0.2);
            InsertAbove(c, "RightUpperLeg", "RHipJoint", 0, -0.2);
        }
        // Has to come before the roll, as the turn is about the bone's own z axis. An arm along +x
        // points to (0.71, -0.71, 0) afterwards, 45 degrees down.
        TurnRest(c, "LeftUpperArm", Turn({0, 0, 1}, -kPi / 4));
        TurnRest(c, "RightUpperArm", Turn({0, 0, 1}, kPi / 4));
        RollEveryBone(c);
        // One factor for the whole skeleton, travel included: an offset of 0.4 becomes 48.
        ScaleLengths(c, [](const std::string&) { return 120.0; });
    }
    // The x turn comes first, then the z turn: +y ends up at +z, and -z goes by way of +y to -x.
    if (build == Build::Turned) TurnWorld(c, Mul(Turn({1, 0, 0}, kPi / 2), Turn({0, 0, 1}, kPi / 2)));
    if (build == Build::HipsAtRoot) HipsAsRoot(c);
    // Last, because the edits above find their bones by the sample's names.
    Rename(c, names);
    return c;
}

namespace {

// Three segments of each finger under `hand`, named by `name(digit, segment)`.
std::vector<Extra> Fingers(const std::string& hand, const std::function<std::string(int, int)>& name) {
    std::vector<Extra> extras;
    for (int digit = 0; digit < 5; ++digit)
        for (int segment = 1; segment <= 3; ++segment) {
            // The thumb has its own base; the other four lie side by side in z, at -0.03, -0.01,
            // 0.01 and 0.03 for digits 1 to 4.
            const D3DXVECTOR3 base = digit == 0 ? D3DXVECTOR3{0.03f, -0.01f, -0.04f}
                                                : D3DXVECTOR3{0.08f, 0, -0.03f + 0.02f * static_cast<float>(digit - 1)};
            // Counts on from LeftThumb1, three roles to a digit, so Role has to keep the finger
            // roles in that order without gaps. Digit 2, segment 2 is LeftThumb1 + 7.
            const auto role = static_cast<Role>(static_cast<int>(Role::LeftThumb1) + 3 * digit + segment - 1);
            // Segment 1 hangs from the hand and the others from the segment before, so the list
            // must be applied in order: a segment's anchor has to exist when it is added.
            extras.push_back({name(digit, segment), segment == 1 ? hand : name(digit, segment - 1), false,
                              segment == 1 ? base : D3DXVECTOR3{0.03f, 0, 0}, role});
        }
    return extras;
}

}  // namespace

std::vector<Family> Families() {
    const char* digits[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
    std::vector<Family> f;
    // Empty maps: BuildFamily then leaves names and bones as they are.
    f.push_back({"the sample's own", {}, {}});

    Family mixamo{"Mixamo", MixamoNames(), {}};
    mixamo.extras = {{"mixamorig:Spine1", "mixamorig:Spine2", true, {}, Role::UpperChest},
                     {"mixamorig:HeadTop_End", "mixamorig:Head", false, {0, 0.2f, 0}, Role::None},
                     {"mixamorig:%Toe_End", "mixamorig:%ToeBase", false, {0, 0, -0.05f}, Role::None}};
    for (Extra e : Fingers("mixamorig:%Hand", [&](int d, int s) {
             return "mixamorig:%Hand" + std::string(digits[d]) + std::to_string(s);
         }))
        mixamo.extras.push_back(e);
    // The finger ends hang from the third segments, so they have to follow the Fingers entries in
    // the list.
    for (int d = 0; d < 5; ++d)
        mixamo.extras.push_back({"mixamorig:%Hand" + std::string(digits[d]) + "4",
                                 "mixamorig:%Hand" + std::string(digits[d]) + "3",
                                 false,
                                 {0.02f, 0, 0},
                                 Role::None});
    f.push_back(mixamo);

    f.push_back({"CMU BVH",
                 CmuNames(),
                 {{"LowerBack", "Spine", true, {}, Role::None},
                  {"Neck1", "Head", true, {}, Role::None},
                  {"#HipJoint", "%UpLeg", true, {}, Role::None},
                  {"%FingerBase", "%Hand", false, {0.05f, 0, 0}, Role::None},
                  {"%HandIndex1", "%FingerBase", false, {0.03f, 0, 0}, Role::LeftIndex1},
                  {"#Thumb", "%Hand", false, {0.02f, 0, -0.03f}, Role::LeftThumb1},
                  {"%Hand_End", "%HandIndex1", false, {0.02f, 0, 0}, Role::None}}});

    Family unreal{"Unreal mannequin",
                  SampleNamesAs("", "root",
                                {{"Hips", "pelvis"},
                                 {"Spine", "spine_01"},
                                 {"Chest", "spine_03"},
                                 {"Neck", "neck_01"},
                                 {"Head", "head"}},
                                {{"Shoulder", "clavicle_$"},
                                 {"UpperArm", "upperarm_$"},
                                 {"LowerArm", "lowerarm_$"},
                                 {"Hand", "hand_$"},
                                 {"UpperLeg", "thigh_$"},
                                 {"LowerLeg", "calf_$"},
                                 {"Foot", "foot_$"},
                                 {"Toes", "ball_$"}}),
                  {{"spine_02", "spine_03", true, {}, Role::UpperChest},
                   {"upperarm_twist_01_$", "upperarm_$", false, {0.1f, 0, 0}, Role::None},
                   {"calf_twist_01_$", "calf_$", false, {0, -0.2f, 0}, Role::None},
                   {"ik_foot_root", "root", false, {0, 0, 0.1f}, Role::None}}};
    for (Extra e : Fingers("hand_$", [&](int d, int s) { return Lower(digits[d]) + "_0" + std::to_string(s) + "_$"; }))
        unreal.extras.push_back(e);
    // Goes in above the first index segment, which exists only once the finger extras before it
    // have been applied.
    unreal.extras.push_back({"index_metacarpal_$", "index_01_$", true, {}, Role::None});
    f.push_back(unreal);

    // SampleNamesAs adds the prefix to the mapped names, but extras are used as written and need
    // it spelled out. One layout so serves both families, with "DEF-" and with no prefix.
    auto rigify = [&](const char* name, const std::string& prefix) {
        Family r{name,
                 SampleNamesAs(prefix, "root",
                               {{"Hips", "spine"},
                                {"Spine", "spine.001"},
                                {"Chest", "spine.003"},
                                {"Neck", "spine.004"},
                                {"Head", "spine.006"}},
                               {{"Shoulder", "shoulder.#"},
                                {"UpperArm", "upper_arm.#"},
                                {"LowerArm", "forearm.#"},
                                {"Hand", "hand.#"},
                                {"UpperLeg", "thigh.#"},
                                {"LowerLeg", "shin.#"},
                                {"Foot", "foot.#"},
                                {"Toes", "toe.#"}}),
                 {{prefix + "spine.002", prefix + "spine.003", true, {}, Role::UpperChest},
                  {prefix + "spine.005", prefix + "spine.006", true, {}, Role::None},
                  {prefix + "upper_arm.#.001", prefix + "forearm.#", true, {}, Role::None},
                  {prefix + "thigh.#.001", prefix + "shin.#", true, {}, Role::None}}};
        return r;
    };
    Family def = rigify("Rigify", "DEF-");
    const char* rigifyDigits[] = {"thumb", "f_index", "f_middle", "f_ring", "f_pinky"};
    for (Extra e : Fingers("DEF-hand.#", [&](int d, int s) {
             return "DEF-" + std::string(rigifyDigits[d]) + ".0" + std::to_string(s) + ".#";
         }))
        def.extras.push_back(e);
    def.extras.push_back({"DEF-palm.01.#", "DEF-f_index.01.#", true, {}, Role::None});
    def.extras.push_back({"ORG-hand.#", "DEF-forearm.#", false, {0.24f, 0, 0}, Role::None});  // a copy beside it
    f.push_back(def);
    f.push_back(rigify("Blender metarig", ""));

    // The names are shifted against the sample's: the upper arm is left_shoulder, the foot
    // left_ankle, and left_foot is the toes.
    f.push_back(
        {"SMPL",
         SampleNamesAs(
             "", "root",
             {{"Hips", "pelvis"}, {"Spine", "spine1"}, {"Chest", "spine3"}, {"Neck", "neck"}, {"Head", "head"}},
             {{"Shoulder", "@_collar"},
              {"UpperArm", "@_shoulder"},
              {"LowerArm", "@_elbow"},
              {"Hand", "@_wrist"},
              {"UpperLeg", "@_hip"},
              {"LowerLeg", "@_knee"},
              {"Foot", "@_ankle"},
              {"Toes", "@_foot"}}),
         {{"spine2", "spine3", true, {}, Role::UpperChest}, {"@_hand", "@_wrist", false, {0.08f, 0, 0}, Role::None}}});
    Family biped{"3ds Max Biped",
                 SampleNamesAs("", "Bip01",
                               {{"Hips", "Bip01 Pelvis"},
                                {"Spine", "Bip01 Spine"},
                                {"Chest", "Bip01 Spine2"},
                                {"Neck", "Bip01 Neck"},
                                {"Head", "Bip01 Head"}},
                               {{"Shoulder", "Bip01 # Clavicle"},
                                {"UpperArm", "Bip01 # UpperArm"},
                                {"LowerArm", "Bip01 # Forearm"},
                                {"Hand", "Bip01 # Hand"},
                                {"UpperLeg", "Bip01 # Thigh"},
                                {"LowerLeg", "Bip01 # Calf"},
                                {"Foot", "Bip01 # Foot"},
                                {"Toes", "Bip01 # Toe0"}}),
                 {{"Bip01 Spine1", "Bip01 Spine2", true, {}, Role::UpperChest},
                  {"Bip01 HeadNub", "Bip01 Head", false, {0, 0.2f, 0}, Role::None},
                  {"Bip01 # Toe0Nub", "Bip01 # Toe0", false, {0, 0, -0.05f}, Role::None}}};
    for (Extra e : Fingers("Bip01 # Hand", [&](int d, int s) {
             // The first segment has no number of its own and the next ones count from 1: digit 1
             // gives Finger1, Finger11 and Finger12.
             return "Bip01 # Finger" + std::to_string(d) + (s == 1 ? "" : std::to_string(s - 1));
         }))
        biped.extras.push_back(e);
    f.push_back(biped);

    f.push_back(
        {"Character Creator",
         SampleNamesAs(
             "CC_Base_", "CC_Base_BoneRoot",
             {{"Hips", "Hip"}, {"Spine", "Spine01"}, {"Chest", "Spine02"}, {"Neck", "NeckTwist01"}, {"Head", "Head"}},
             {{"Shoulder", "#_Clavicle"},
              {"UpperArm", "#_Upperarm"},
              {"LowerArm", "#_Forearm"},
              {"Hand", "#_Hand"},
              {"UpperLeg", "#_Thigh"},
              {"LowerLeg", "#_Calf"},
              {"Foot", "#_Foot"},
              {"Toes", "#_ToeBase"}}),
         {{"CC_Base_Waist", "CC_Base_Spine01", true, {}, Role::None},
          {"CC_Base_NeckTwist02", "CC_Base_Head", true, {}, Role::None},
          {"CC_Base_#_Index1", "CC_Base_#_Hand", false, {0.08f, 0, 0}, Role::LeftIndex1}}});

    // Namespaces, capitals, and each way of writing a side.
    f.push_back(
        {"other spellings",
         SampleNamesAs(
             "char1:", "char1:Armature",
             {{"Hips", "HIPS"}, {"Spine", "spine-1"}, {"Chest", "Chest"}, {"Neck", "neck.01"}, {"Head", "HEAD"}},
             {{"Shoulder", "$_clavicle"},
              {"UpperArm", "#-UpperArm"},
              {"LowerArm", "lowerArm.$"},
              {"Hand", "hand_#"},
              {"UpperLeg", "% Thigh"},
              {"LowerLeg", "@_calf"},
              {"Foot", "Foot%"},
              {"Toes", "$_toes"}}),
         {{"mixamorig_%HandIndex1", "char1:hand_#", false, {0.08f, 0, 0}, Role::LeftIndex1},
          {"mixamorig_%HandIndex2", "mixamorig_%HandIndex1", false, {0.03f, 0, 0}, Role::LeftIndex2},
          {"ValveBiped.Bip01_#_Finger4", "char1:hand_#", false, {0.08f, 0, 0.03f}, Role::LeftLittle1}}});
    return f;
}

xi::Character BuildFamily(const xi::Character& character, const Family& family) {
    xi::Character c = character;
    // Only the rest pose is built; without animations the edits below touch c.frames alone.
    c.animations.clear();
    // Before the extras, whose anchors are the family's names or the names of earlier extras.
    Rename(c, family.names);
    for (const Extra& e : family.extras) {
        const bool sided = IsSided(e.name);
        for (bool left : {true, false}) {
            // A name without a side mark gives a single bone, made in the first pass; a second
            // pass would add it twice.
            if (!sided && !left) continue;
            const std::string name = Sided(e.name, left), anchor = Sided(e.anchor, left);
            if (e.above) {
                // Halfway along the anchor's offset, on whichever side the names were resolved
                // for.
                InsertAbove(c, anchor, name, 0.5);
            } else {
                D3DXVECTOR3 offset = e.offset;
                // Offsets are written for the left side and mirrored in x for the right: (0.08, 0,
                // -0.03) becomes (-0.08, 0, -0.03).
                if (!left) offset.x = -offset.x;
                AddLeaf(c, anchor, name, offset);
            }
        }
    }
    return c;
}

}  // namespace velmora::motions
