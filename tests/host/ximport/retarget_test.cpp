// Retargeting: the sample walk written onto skeletons built otherwise (other
// names, an A-pose, bones rolled and with other local axes, other lengths
// and units, extra in-between bones) and played back onto the sample, where
// it must give the walk's own joint positions; roles of every naming family
// and of skeletons whose topology contradicts their names; map files.
#include "host/ximport/retarget.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/ximport/formats.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;
using xi::Role;
using Skeleton = std::vector<dx8::MatrixTrack>;

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------
// Small math.

D3DXQUATERNION Mul(const D3DXQUATERNION& a, const D3DXQUATERNION& b) {
    D3DXQUATERNION q;
    D3DXQuaternionMultiply(&q, &a, &b);
    return q;
}
D3DXQUATERNION Conj(const D3DXQUATERNION& q) { return {-q.x, -q.y, -q.z, q.w}; }
D3DXQUATERNION Turn(D3DXVECTOR3 axis, double angle) {
    D3DXQUATERNION q;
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
    D3DXVec3TransformNormal(&out, &v, &m);
    return out;
}
D3DXVECTOR3 Scaled(const D3DXVECTOR3& v, double k) {
    return {static_cast<float>(v.x * k), static_cast<float>(v.y * k), static_cast<float>(v.z * k)};
}
D3DXVECTOR3 Minus(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double Length(const D3DXVECTOR3& v) { return std::sqrt(double{v.x} * v.x + double{v.y} * v.y + double{v.z} * v.z); }
D3DXVECTOR3 Translation(const D3DXMATRIX& m) { return {m._41, m._42, m._43}; }
void SetTranslation(D3DXMATRIX& m, const D3DXVECTOR3& t) {
    m._41 = t.x;
    m._42 = t.y;
    m._43 = t.z;
}
// The largest difference of two rotation matrices' entries.
double RotationGap(const D3DXMATRIX& a, const D3DXMATRIX& b) {
    D3DXQUATERNION qa, qb;
    D3DXVECTOR3 s, t;
    D3DXMatrixDecompose(&s, &qa, &t, &a);
    D3DXMatrixDecompose(&s, &qb, &t, &b);
    const D3DXMATRIX ma = Matrix(qa), mb = Matrix(qb);
    double gap = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) gap = std::max(gap, std::fabs(double{ma.m[r][c]} - mb.m[r][c]));
    return gap;
}

// ---------------------------------------------------------------------------
// Skeletons edited the way other tools build them. Every edit applies to the
// character's frames and to each animation's tracks alike.

xi::Character ReadSample(const std::string& name) {
    xi::Character c;
    const velmora::Status status = xi::ReadCharacter(std::string(VELMORA_SOURCE_DIR) + "/examples/sample/" + name, c);
    EXPECT_TRUE(status.ok()) << status.error;
    return c;
}
const xi::Character& Walk() {
    static const xi::Character walk = ReadSample("walk.x");
    return walk;
}

int IndexOf(const Skeleton& skeleton, const std::string& name) {
    for (std::size_t i = 0; i < skeleton.size(); ++i)
        if (skeleton[i].name == name) return static_cast<int>(i);
    return -1;
}

std::vector<Skeleton*> Lists(xi::Character& c) {
    std::vector<Skeleton*> lists{&c.frames};
    for (xi::Animation& a : c.animations) lists.push_back(&a.tracks);
    return lists;
}

// A bone `name` above `child`, its joint at `fraction` of the child's
// offset. Where the character has keys, it twists about that offset by up to
// `twist` radians and the child's keys undo it, so every joint stays where
// it was: a twist bone as rigs have them, between two bones that keep the
// motion.
void InsertAbove(xi::Character& c, const std::string& child, const std::string& name, double fraction,
                 double twist = 0) {
    const int at = IndexOf(c.frames, child);
    ASSERT_GE(at, 0) << child;
    for (Skeleton* list : Lists(c)) {
        Skeleton& bones = *list;
        dx8::MatrixTrack& x = bones[static_cast<std::size_t>(at)];
        const D3DXVECTOR3 o = Translation(x.rest);
        const double period = std::max<std::uint32_t>(xi::LastTick(bones), 1);
        auto turn = [&](std::uint32_t tick) {
            if (twist == 0 || Length(o) < 1e-9) return D3DXQUATERNION();
            return Turn(o, twist * std::sin(2 * kPi * tick / period));
        };
        dx8::MatrixTrack bone;
        bone.name = name;
        bone.hasName = true;
        bone.parent = x.parent;
        SetTranslation(bone.rest, Scaled(o, fraction));
        std::vector<std::uint32_t> ticks;
        for (const auto& k : x.rotationKeys) ticks.push_back(k.tick);
        for (const auto& k : x.translationKeys) ticks.push_back(k.tick);
        std::sort(ticks.begin(), ticks.end());
        ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
        for (std::uint32_t tick : ticks) bone.rotationKeys.push_back({tick, turn(tick)});
        for (auto& k : x.rotationKeys) k.value = Mul(k.value, Conj(turn(k.tick)));
        for (auto& k : x.translationKeys) k.value = Rotate(Minus(k.value, Scaled(o, fraction)), Conj(turn(k.tick)));
        SetTranslation(x.rest, Scaled(o, 1 - fraction));
        for (auto& b : bones)
            if (b.parent >= at) ++b.parent;
        x.parent = at;
        bones.insert(bones.begin() + at, std::move(bone));
    }
}

// A leaf bone under `parent`, at `offset`, without keys.
void AddLeaf(xi::Character& c, const std::string& parent, const std::string& name, D3DXVECTOR3 offset) {
    const int p = IndexOf(c.frames, parent);
    ASSERT_GE(p, 0) << parent;
    for (Skeleton* list : Lists(c)) {
        dx8::MatrixTrack bone;
        bone.name = name;
        bone.hasName = true;
        bone.parent = p;
        SetTranslation(bone.rest, offset);
        list->push_back(std::move(bone));
    }
}

// The rest of `bone` turned by `q` in its own frame; the keys, which hold
// the whole local rotation, keep the motion as it was.
void TurnRest(xi::Character& c, const std::string& bone, const D3DXQUATERNION& q) {
    const int at = IndexOf(c.frames, bone);
    ASSERT_GE(at, 0) << bone;
    for (Skeleton* list : Lists(c)) {
        D3DXMATRIX& rest = (*list)[static_cast<std::size_t>(at)].rest;
        rest = Matrix(q) * rest;
    }
}

// Each bone's local frame turned by `frame(i)`: the rest, the keys and the
// children's offsets expressed in the new axes, so that every joint and
// every bone's world pose stays where it was.
void ChangeFrames(xi::Character& c, const std::function<D3DXQUATERNION(int)>& frame) {
    std::vector<D3DXQUATERNION> x;
    for (std::size_t i = 0; i < c.frames.size(); ++i) x.push_back(frame(static_cast<int>(i)));
    for (Skeleton* list : Lists(c)) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            dx8::MatrixTrack& b = (*list)[i];
            const D3DXQUATERNION xp = b.parent >= 0 ? x[static_cast<std::size_t>(b.parent)] : D3DXQUATERNION();
            b.rest = Matrix(x[i]) * b.rest * Matrix(Conj(xp));
            for (auto& k : b.rotationKeys) k.value = Mul(Mul(x[i], k.value), Conj(xp));
            for (auto& k : b.translationKeys) k.value = Rotate(k.value, Conj(xp));
            ASSERT_TRUE(b.scaleKeys.empty());
        }
    }
}

// Rolls about each bone's own axis (towards its first child, else along its
// offset), and for every other bone other local axes on top.
void RollEveryBone(xi::Character& c) {
    std::vector<D3DXQUATERNION> frames;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
        D3DXVECTOR3 axis{0, 1, 0};
        bool child = false;
        for (std::size_t j = i + 1; j < c.frames.size() && !child; ++j)
            if (c.frames[j].parent == static_cast<int>(i) && Length(Translation(c.frames[j].rest)) > 1e-6) {
                axis = Translation(c.frames[j].rest);
                child = true;
            }
        if (!child && Length(Translation(c.frames[i].rest)) > 1e-6) {
            D3DXVECTOR3 s, t;
            D3DXQUATERNION r;
            D3DXMatrixDecompose(&s, &r, &t, &c.frames[i].rest);
            axis = Rotate(t, Conj(r));
        }
        D3DXQUATERNION q = Turn(axis, 0.4 + 0.9 * static_cast<double>(i));
        if (i % 2 == 1) q = Mul(q, Turn({0.3f, -0.5f, 0.8f}, 1.3 + 0.2 * static_cast<double>(i)));
        frames.push_back(q);
    }
    ChangeFrames(c, [&](int i) { return frames[static_cast<std::size_t>(i)]; });
}

// Every offset (rest and keys) of bone i times factor(name of i).
void ScaleLengths(xi::Character& c, const std::function<double(const std::string&)>& factor) {
    for (Skeleton* list : Lists(c))
        for (dx8::MatrixTrack& b : *list) {
            const double k = factor(b.name);
            SetTranslation(b.rest, Scaled(Translation(b.rest), k));
            for (auto& key : b.translationKeys) key.value = Scaled(key.value, k);
        }
}

// The whole character turned by `q` in the world, its motion with it.
void TurnWorld(xi::Character& c, const D3DXQUATERNION& q) {
    for (Skeleton* list : Lists(c))
        for (dx8::MatrixTrack& root : *list) {
            if (root.parent >= 0) continue;
            root.rest = root.rest * Matrix(q);
            for (auto& k : root.rotationKeys) k.value = Mul(k.value, q);
            for (auto& k : root.translationKeys) k.value = Rotate(k.value, q);
        }
}

// The root frame folded into the hips below it, keys and all, as a BVH
// holds a body: the hips become the root and carry the travel, and every
// joint stays where it was.
void HipsAsRoot(xi::Character& c) {
    ASSERT_GE(c.frames.size(), 2u);
    ASSERT_LT(c.frames[0].parent, 0);
    ASSERT_EQ(c.frames[1].parent, 0);
    for (std::size_t i = 2; i < c.frames.size(); ++i) ASSERT_NE(c.frames[i].parent, 0) << c.frames[i].name;
    for (Skeleton* list : Lists(c)) {
        Skeleton& bones = *list;
        const dx8::MatrixTrack& root = bones[0];
        dx8::MatrixTrack& hips = bones[1];
        std::vector<dx8::QuaternionKey> rotations;
        std::vector<dx8::VectorKey> translations;
        for (std::uint32_t tick : xi::KeyTicks({root, hips})) {
            const D3DXMATRIX m = xi::LocalMatrix(hips, tick) * xi::LocalMatrix(root, tick);
            D3DXVECTOR3 s, t;
            D3DXQUATERNION q;
            D3DXMatrixDecompose(&s, &q, &t, &m);
            rotations.push_back({tick, q});
            translations.push_back({tick, t});
        }
        ASSERT_TRUE(root.scaleKeys.empty() && hips.scaleKeys.empty());
        hips.rest = hips.rest * root.rest;
        hips.rotationKeys = std::move(rotations);
        hips.translationKeys = std::move(translations);
        bones.erase(bones.begin());
        for (dx8::MatrixTrack& b : bones)
            if (b.parent >= 0) --b.parent;
    }
}

void Rename(xi::Character& c, const std::map<std::string, std::string>& names) {
    for (Skeleton* list : Lists(c))
        for (dx8::MatrixTrack& b : *list)
            if (auto it = names.find(b.name); it != names.end()) b.name = it->second;
}

// A name written for either side: `%` stands for Left or Right, `#` for L or
// R, `@` for left or right and `$` for l or r.
std::string Sided(std::string name, bool left) {
    const std::pair<char, const char*> words[] = {{'%', left ? "Left" : "Right"},
                                                  {'#', left ? "L" : "R"},
                                                  {'@', left ? "left" : "right"},
                                                  {'$', left ? "l" : "r"}};
    for (const auto& [mark, word] : words)
        for (std::size_t at; (at = name.find(mark)) != std::string::npos;) name.replace(at, 1, word);
    return name;
}
bool IsSided(const std::string& name) { return name.find_first_of("%#@$") != std::string::npos; }

// The sample's bone names in another family's.
std::map<std::string, std::string> SampleNamesAs(const std::string& prefix, const std::string& root,
                                                 const std::map<std::string, std::string>& trunk,
                                                 const std::map<std::string, std::string>& limbs) {
    std::map<std::string, std::string> names{{"Character", root}};
    for (const auto& [sample, theirs] : trunk) names[sample] = prefix + theirs;
    for (const auto& [part, theirs] : limbs)
        for (bool left : {true, false}) names[(left ? "Left" : "Right") + part] = prefix + Sided(theirs, left);
    return names;
}

const std::map<std::string, std::string> kMixamoNames =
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
const std::map<std::string, std::string> kCmuNames =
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

// The sample walk built as another rig would hold it: its names, an A-pose
// (the upper arms' rest turned 45 degrees down), every bone rolled and some
// with other local axes, every offset 1.2 times longer and in centimetres,
// and in-between bones that twist while the bones around them keep the
// motion. The world poses are the walk's, 120 times larger; turned, the
// character also stands z up and faces +x, and walks that way; with its
// hips at the root, the root frame is folded into them, which carry the
// travel as a BVH's do.
enum class Build { NamesOnly, Everything, Turned, HipsAtRoot };
xi::Character Variant(const std::map<std::string, std::string>& names, Build build) {
    xi::Character c = Walk();
    if (build != Build::NamesOnly) {
        if (names.at("Chest") == "mixamorig:Spine2") {
            InsertAbove(c, "Chest", "mixamorig:Spine1", 0.5, 0.3);
        } else {
            InsertAbove(c, "Spine", "LowerBack", 0.4, 0.25);
            InsertAbove(c, "Head", "Neck1", 0.5, 0.3);
            InsertAbove(c, "LeftUpperLeg", "LHipJoint", 0, 0.2);
            InsertAbove(c, "RightUpperLeg", "RHipJoint", 0, -0.2);
        }
        TurnRest(c, "LeftUpperArm", Turn({0, 0, 1}, -kPi / 4));
        TurnRest(c, "RightUpperArm", Turn({0, 0, 1}, kPi / 4));
        RollEveryBone(c);
        ScaleLengths(c, [](const std::string&) { return 120.0; });
    }
    if (build == Build::Turned) TurnWorld(c, Mul(Turn({1, 0, 0}, kPi / 2), Turn({0, 0, 1}, kPi / 2)));
    if (build == Build::HipsAtRoot) HipsAsRoot(c);
    Rename(c, names);
    return c;
}

// ---------------------------------------------------------------------------
// Poses.

std::vector<D3DXVECTOR3> JointPositions(const Skeleton& tracks, std::uint32_t tick) {
    std::vector<D3DXVECTOR3> out;
    for (const D3DXMATRIX& m : xi::WorldMatrices(tracks, tick)) out.push_back(Translation(m));
    return out;
}

std::vector<std::uint32_t> FrameTicks(const Skeleton& tracks) {
    std::vector<std::uint32_t> ticks;
    for (std::uint32_t t = 0; t <= xi::LastTick(tracks); t += dx8::kTicksPerFrame) ticks.push_back(t);
    return ticks;
}

xi::SkeletonMapping Map(const Skeleton& target, const Skeleton& source, const std::vector<xi::BonePair>& pairs = {}) {
    xi::SkeletonMapping mapping;
    const velmora::Status status = xi::MapSkeletons(target, source, pairs, mapping);
    EXPECT_TRUE(status.ok()) << status.error;
    return mapping;
}

xi::Animation Play(const xi::Character& source, const Skeleton& target, const xi::SkeletonMapping& mapping) {
    xi::Animation out;
    const velmora::Status status = xi::Retarget(source, 0, target, mapping, out);
    EXPECT_TRUE(status.ok()) << status.error;
    return out;
}

// The largest distance, over every tick of `ticks` and every bone below a
// root, between the joints of `played` and those of `truth` (matched by
// name), in `truth`'s units.
double WorstJointGap(const Skeleton& played, const Skeleton& truth, const std::vector<std::uint32_t>& ticks) {
    double worst = 0;
    for (std::uint32_t tick : ticks) {
        const auto a = JointPositions(played, tick), b = JointPositions(truth, tick);
        for (std::size_t i = 0; i < truth.size(); ++i) {
            const int j = IndexOf(played, truth[i].name);
            if (truth[i].parent < 0 || j < 0) continue;
            worst = std::max(worst, Length(Minus(a[static_cast<std::size_t>(j)], b[i])));
        }
    }
    return worst;
}

// ---------------------------------------------------------------------------
// Pose transfer.

TEST(Retarget, GeneratedVariantsPlayBackOntoTheSampleAsTheWalk) {
    const Skeleton& sample = Walk().frames;
    const Skeleton& walk = Walk().animations.at(0).tracks;
    struct Case {
        const char* what;
        std::map<std::string, std::string> names;
        Build build;
        double tolerance;  // metres
    };
    const Case cases[] = {
        {"Mixamo names, A-pose, rolled, other axes, 1.2 x in cm, extra spine bone", kMixamoNames, Build::Everything,
         0.005},
        {"CMU names, A-pose, rolled, other axes, 1.2 x in cm, LowerBack, Neck1, hip joints", kCmuNames,
         Build::Everything, 0.005},
        {"Mixamo names and all of the above, standing z up and facing +x", kMixamoNames, Build::Turned, 0.005},
        {"CMU names and all of the above, the hips the root and carrying the travel", kCmuNames, Build::HipsAtRoot,
         0.005},
        {"CMU names only", kCmuNames, Build::NamesOnly, 1e-5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const xi::Character variant = Variant(c.names, c.build);
        const xi::SkeletonMapping mapping = Map(sample, variant.frames);
        for (const xi::BoneMatch& m : mapping.bones)
            EXPECT_EQ(m.how, m.name == "Character" ? xi::Match::Rest : xi::Match::NameAndPlace)
                << m.name << ": " << m.note;
        const xi::Animation played = Play(variant, sample, mapping);
        if (c.build == Build::NamesOnly) {
            // Keys every half frame instead of at the source's keys: between
            // them the source is interpolated, at them it is the same.
            xi::Animation halves;
            ASSERT_TRUE(xi::Retarget(variant, 0, sample, mapping, halves, {dx8::kTicksPerFrame / 2}).ok());
            EXPECT_EQ(halves.tracks[1].rotationKeys.size(), 61u);
            EXPECT_LT(WorstJointGap(halves.tracks, walk, FrameTicks(walk)), c.tolerance);
        }

        // The target's bones, named and ordered as the target's, keyed at the source's ticks.
        ASSERT_EQ(played.tracks.size(), sample.size());
        for (std::size_t i = 0; i < sample.size(); ++i) {
            EXPECT_EQ(played.tracks[i].name, sample[i].name);
            EXPECT_EQ(played.tracks[i].parent, sample[i].parent);
            std::vector<std::uint32_t> ticks;
            for (const auto& k : played.tracks[i].rotationKeys) ticks.push_back(k.tick);
            EXPECT_EQ(ticks, xi::KeyTicks(variant.animations[0].tracks)) << sample[i].name;
        }

        const double gap = WorstJointGap(played.tracks, walk, FrameTicks(walk));
        EXPECT_LT(gap, c.tolerance);
        double rotationGap = 0;
        for (std::uint32_t tick : FrameTicks(walk)) {
            const auto a = xi::WorldMatrices(played.tracks, tick), b = xi::WorldMatrices(walk, tick);
            for (std::size_t i = 1; i < sample.size(); ++i)
                rotationGap = std::max(rotationGap, RotationGap(a[i], b[i]));
        }
        EXPECT_LT(rotationGap, c.build == Build::NamesOnly ? 1e-5 : 1e-3);
        ::testing::Test::RecordProperty(c.what, std::to_string(gap * 1000) + " mm");
    }
}

TEST(Retarget, TheSampleWalkPlaysOntoTheGeneratedVariants) {
    const std::pair<const std::map<std::string, std::string>*, Build> cases[] = {
        {&kMixamoNames, Build::Everything},
        {&kCmuNames, Build::Everything},
        {&kMixamoNames, Build::Turned},
        {&kCmuNames, Build::HipsAtRoot},
    };
    for (const auto& [names, build] : cases) {
        const std::string what = names->at("Chest") + (build == Build::Turned       ? "_turned"
                                                       : build == Build::HipsAtRoot ? "_hips_at_root"
                                                                                    : "");
        SCOPED_TRACE(what);
        const xi::Character variant = Variant(*names, build);
        const xi::Animation played = Play(Walk(), variant.frames, Map(variant.frames, Walk().frames));
        // The variant's own walk is the truth, 120 times larger.
        const Skeleton& truth = variant.animations.at(0).tracks;
        const double gap = WorstJointGap(played.tracks, truth, FrameTicks(truth)) / 120;
        EXPECT_LT(gap, 0.005);
        // So is its root, which carries the travel along the variant's own
        // ground (its hips when they are the root) at its own height.
        double rootGap = 0;
        for (std::uint32_t tick : FrameTicks(truth))
            rootGap = std::max(rootGap,
                               Length(Minus(JointPositions(played.tracks, tick)[0], JointPositions(truth, tick)[0])));
        EXPECT_LT(rootGap / 120, 1e-5);
        ::testing::Test::RecordProperty("onto_" + what + "_mm", std::to_string(gap * 1000));
        ::testing::Test::RecordProperty("onto_" + what + "_root_mm", std::to_string(rootGap / 120 * 1000));
    }
}

// The walk played from one rig onto another, among them onto a target with
// longer legs than the rest of it (legs 1.15 x, the rest 1.05 x, in cm) and
// onto the sample: the walk's planted feet stay planted and it covers the
// ground at the speed the hip heights scale it to. The target's root frame
// carries that travel, as the sample's own walk has it on "Character" and
// as a player takes it, with the hips under it keeping only their bob; a
// target whose hips are the root has it on the hips. Where the source has
// its travel, on a root frame or on the hips as a BVH has it, makes no
// difference.
TEST(Retarget, WalkKeepsItsFeetPlantedAndTravelsAtTheTargetsStride) {
    auto longLegs = [](bool hipsAtRoot) {
        xi::Character target = Walk();
        target.animations.clear();
        TurnRest(target, "LeftUpperArm", Turn({0, 0, 1}, -kPi / 4));
        TurnRest(target, "RightUpperArm", Turn({0, 0, 1}, kPi / 4));
        RollEveryBone(target);
        ScaleLengths(target, [](const std::string& name) {
            const bool leg = name.find("LowerLeg") != std::string::npos || name.find("Foot") != std::string::npos ||
                             name.find("Toes") != std::string::npos;
            return (leg ? 1.15 : 1.05) * 100;
        });
        if (hipsAtRoot) HipsAsRoot(target);
        Rename(target, kMixamoNames);
        return target.frames;
    };
    const std::map<std::string, std::string> sampleNames;
    struct Case {
        const char* what;
        xi::Character source;
        const std::map<std::string, std::string>& sourceNames;  // the sample's bone -> the source's
        double sourceUnits;                                     // source lengths to one metre of the sample's
        Skeleton target;
        const std::map<std::string, std::string>& targetNames;
        double targetUnits;
        std::string carrier;  // the target bone whose translation carries the travel
    };
    const Case cases[] = {
        {"the sample walk onto a longer-legged rig in cm", Walk(), sampleNames, 1, longLegs(false), kMixamoNames, 100,
         "Armature"},
        {"the sample walk onto that rig with its hips at the root", Walk(), sampleNames, 1, longLegs(true),
         kMixamoNames, 100, "mixamorig:Hips"},
        {"a CMU rig in cm, its root carrying the travel, onto the sample", Variant(kCmuNames, Build::Everything),
         kCmuNames, 120, Walk().frames, sampleNames, 1, "Character"},
        {"a CMU rig in cm, its hips the root and carrying the travel, onto the sample",
         Variant(kCmuNames, Build::HipsAtRoot), kCmuNames, 120, Walk().frames, sampleNames, 1, "Character"},
    };
    auto in = [](const std::map<std::string, std::string>& names, const std::string& bone) {
        const auto it = names.find(bone);
        return it == names.end() ? bone : it->second;
    };
    auto at = [](const Skeleton& s, const std::string& name) {
        const int i = IndexOf(s, name);
        EXPECT_GE(i, 0) << name;
        return static_cast<std::size_t>(std::max(i, 0));
    };
    // The hip heights above the lowest foot joint, by the rest poses.
    auto hipHeight = [&](const Skeleton& s, const std::map<std::string, std::string>& names) {
        const auto p = JointPositions(s, 0);
        return p[at(s, in(names, "Hips"))].y - p[at(s, in(names, "LeftToes"))].y;
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Skeleton& walk = c.source.animations.at(0).tracks;
        const xi::Animation played = Play(c.source, c.target, Map(c.target, c.source.frames));
        ASSERT_EQ(played.tracks.size(), c.target.size());
        const std::vector<std::uint32_t> ticks = FrameTicks(walk);
        const double ratio = hipHeight(c.target, c.targetNames) / hipHeight(c.source.frames, c.sourceNames);

        int planted = 0;
        double worst = 0;
        for (const char* side : {"Left", "Right"}) {
            SCOPED_TRACE(side);
            const std::size_t sourceFoot = at(walk, in(c.sourceNames, std::string(side) + "Foot"));
            const std::size_t targetFoot = at(played.tracks, in(c.targetNames, std::string(side) + "Foot"));
            std::vector<D3DXVECTOR3> source, placed;
            for (std::uint32_t t : ticks) {
                source.push_back(JointPositions(walk, t)[sourceFoot]);
                placed.push_back(JointPositions(played.tracks, t)[targetFoot]);
            }
            float lowest = source.front().y;
            for (const auto& p : source) lowest = std::min(lowest, p.y);
            // Runs of frames where the source's foot is low and still; over
            // each the target's foot may move 1 cm at most.
            const double low = 0.005 * c.sourceUnits, still = 0.002 * c.sourceUnits;
            std::size_t run = 0;
            for (std::size_t f = 1; f <= source.size(); ++f) {
                const bool resting = f < source.size() && source[f].y < lowest + low &&
                                     source[f - 1].y < lowest + low && Length(Minus(source[f], source[f - 1])) < still;
                if (resting) continue;
                if (f - run >= 4) {
                    planted += static_cast<int>(f - run);
                    double drift = 0;
                    for (std::size_t g = run; g < f; ++g)
                        drift = std::max(drift, Length(Minus(placed[g], placed[run])));
                    EXPECT_LE(drift, 0.01 * c.targetUnits) << "frames " << run << " to " << f - 1;
                    worst = std::max(worst, drift);
                }
                run = f;
            }
        }
        EXPECT_GE(planted, 20);  // both feet carry the weight for most of the cycle
        ::testing::Test::RecordProperty(std::string(c.what) + ": planted foot drift mm",
                                        std::to_string(worst / c.targetUnits * 1000));

        // One cycle (frames 0 to 30, 1.2 s) of the walk's 0.75 m/s: the hips
        // and the left foot, planted at both ends, travel one stride.
        const double seconds = static_cast<double>(ticks.back() - ticks.front()) / dx8::kTicksPerSecond;
        const std::size_t sourceHips = at(walk, in(c.sourceNames, "Hips"));
        const D3DXVECTOR3 sourceMove =
            Minus(JointPositions(walk, ticks.back())[sourceHips], JointPositions(walk, ticks.front())[sourceHips]);
        const double sourceTravel = std::hypot(sourceMove.x, sourceMove.z);
        EXPECT_NEAR(sourceTravel / c.sourceUnits, 0.75 * seconds, 0.01);
        const double expected = sourceTravel * ratio;  // ratio takes the source's unit to the target's too
        const auto first = JointPositions(played.tracks, ticks.front());
        const auto last = JointPositions(played.tracks, ticks.back());
        for (const char* bone : {"Hips", "LeftFoot"}) {
            const std::size_t i = at(played.tracks, in(c.targetNames, bone));
            const double travel = std::hypot(last[i].x - first[i].x, last[i].z - first[i].z);
            EXPECT_NEAR(travel, expected, 0.05 * expected) << bone;
            ::testing::Test::RecordProperty(std::string(c.what) + ": " + bone + " travel vs expected",
                                            std::to_string(travel / expected));
        }

        // The carrier's translation keys move forwards (-z, as every target
        // here faces) by that stride, and nowhere else.
        const dx8::MatrixTrack& carrier = played.tracks[at(played.tracks, c.carrier)];
        ASSERT_FALSE(carrier.translationKeys.empty());
        const D3DXVECTOR3 move = Minus(carrier.translationKeys.back().value, carrier.translationKeys.front().value);
        EXPECT_NEAR(-move.z, expected, 0.05 * expected);
        EXPECT_LT(std::fabs(move.x), 0.01 * expected);
        ::testing::Test::RecordProperty(std::string(c.what) + ": " + c.carrier + " m/s vs expected",
                                        std::to_string(-move.z / c.targetUnits / seconds) + " vs " +
                                            std::to_string(expected / c.targetUnits / seconds));
        const std::size_t hips = at(played.tracks, in(c.targetNames, "Hips"));
        if (c.carrier == played.tracks[hips].name) continue;

        // Above the hips, the carrier stays at its rest height. The hips'
        // translation keeps only their bob, the few cm the walk lowers them
        // by (a tenth of the stride); in the world they stay over the
        // carrier, nothing of the travel left between the two.
        double rise = 0, bob = 0, sway = 0;
        for (const auto& k : carrier.translationKeys)
            rise = std::max(rise, std::fabs(double{k.value.y} - carrier.rest._42));
        for (const auto& k : played.tracks[hips].translationKeys)
            bob = std::max(bob, Length(Minus(k.value, Translation(c.target[hips].rest))));
        const std::size_t root = at(played.tracks, c.carrier);
        const auto rest = JointPositions(c.target, 0);
        const D3DXVECTOR3 restOffset = Minus(rest[hips], rest[root]);
        for (std::uint32_t t : ticks) {
            const auto p = JointPositions(played.tracks, t);
            const D3DXVECTOR3 off = Minus(Minus(p[hips], p[root]), restOffset);
            sway = std::max(sway, std::hypot(double{off.x}, double{off.z}));
        }
        EXPECT_LT(rise, 1e-6 * c.targetUnits);
        EXPECT_LT(bob, 0.09 * c.targetUnits);
        EXPECT_LT(sway, 1e-4 * c.targetUnits);
        ::testing::Test::RecordProperty(std::string(c.what) + ": hips off rest mm, across the carrier mm",
                                        std::to_string(bob / c.targetUnits * 1000) + ", " +
                                            std::to_string(sway / c.targetUnits * 1000));
    }
}

// ---------------------------------------------------------------------------
// Roles.

struct NamedRole {
    std::string bone;
    Role role;
};

// The sample's bones and their roles.
const std::vector<NamedRole> kSampleRoles = {
    {"Hips", Role::Hips},
    {"Spine", Role::Spine},
    {"Chest", Role::Chest},
    {"Neck", Role::Neck},
    {"Head", Role::Head},
    {"LeftShoulder", Role::LeftShoulder},
    {"LeftUpperArm", Role::LeftUpperArm},
    {"LeftLowerArm", Role::LeftLowerArm},
    {"LeftHand", Role::LeftHand},
    {"RightShoulder", Role::RightShoulder},
    {"RightUpperArm", Role::RightUpperArm},
    {"RightLowerArm", Role::RightLowerArm},
    {"RightHand", Role::RightHand},
    {"LeftUpperLeg", Role::LeftUpperLeg},
    {"LeftLowerLeg", Role::LeftLowerLeg},
    {"LeftFoot", Role::LeftFoot},
    {"LeftToes", Role::LeftToes},
    {"RightUpperLeg", Role::RightUpperLeg},
    {"RightLowerLeg", Role::RightLowerLeg},
    {"RightFoot", Role::RightFoot},
    {"RightToes", Role::RightToes},
};

Role Mirrored(Role role) {
    const int r = static_cast<int>(role);
    if (r < static_cast<int>(Role::LeftShoulder) || r >= static_cast<int>(Role::RightShoulder)) return role;
    return static_cast<Role>(r + xi::kRightRoles);
}

// A naming family: the sample's bones renamed, and the bones the family adds.
struct Extra {
    std::string name;    // '%' and '#' for the sides, as in SampleNamesAs
    std::string anchor;  // a bone of the family, named the same way
    bool above;          // inserted above the anchor (at half its offset), else a leaf under it
    D3DXVECTOR3 offset;  // of a leaf, for the left side (x mirrored on the right)
    Role role;           // its role on the left side
};
struct Family {
    const char* name;
    std::map<std::string, std::string> names;  // sample bone -> family bone
    std::vector<Extra> extras;
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Three segments of each finger under `hand`, named by `name(digit, segment)`.
std::vector<Extra> Fingers(const std::string& hand, const std::function<std::string(int, int)>& name) {
    std::vector<Extra> extras;
    for (int digit = 0; digit < 5; ++digit)
        for (int segment = 1; segment <= 3; ++segment) {
            const D3DXVECTOR3 base = digit == 0 ? D3DXVECTOR3{0.03f, -0.01f, -0.04f}
                                                : D3DXVECTOR3{0.08f, 0, -0.03f + 0.02f * static_cast<float>(digit - 1)};
            const auto role = static_cast<Role>(static_cast<int>(Role::LeftThumb1) + 3 * digit + segment - 1);
            extras.push_back({name(digit, segment), segment == 1 ? hand : name(digit, segment - 1), false,
                              segment == 1 ? base : D3DXVECTOR3{0.03f, 0, 0}, role});
        }
    return extras;
}

std::vector<Family> Families() {
    const char* digits[] = {"Thumb", "Index", "Middle", "Ring", "Pinky"};
    std::vector<Family> f;
    f.push_back({"the sample's own", {}, {}});

    Family mixamo{"Mixamo", kMixamoNames, {}};
    mixamo.extras = {{"mixamorig:Spine1", "mixamorig:Spine2", true, {}, Role::UpperChest},
                     {"mixamorig:HeadTop_End", "mixamorig:Head", false, {0, 0.2f, 0}, Role::None},
                     {"mixamorig:%Toe_End", "mixamorig:%ToeBase", false, {0, 0, -0.05f}, Role::None}};
    for (Extra e : Fingers("mixamorig:%Hand", [&](int d, int s) {
             return "mixamorig:%Hand" + std::string(digits[d]) + std::to_string(s);
         }))
        mixamo.extras.push_back(e);
    for (int d = 0; d < 5; ++d)
        mixamo.extras.push_back({"mixamorig:%Hand" + std::string(digits[d]) + "4",
                                 "mixamorig:%Hand" + std::string(digits[d]) + "3",
                                 false,
                                 {0.02f, 0, 0},
                                 Role::None});
    f.push_back(mixamo);

    f.push_back({"CMU BVH",
                 kCmuNames,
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
    unreal.extras.push_back({"index_metacarpal_$", "index_01_$", true, {}, Role::None});
    f.push_back(unreal);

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

xi::Character Build(const Family& family) {
    xi::Character c = ReadSample("character.x");
    c.animations.clear();
    Rename(c, family.names);
    for (const Extra& e : family.extras) {
        const bool sided = IsSided(e.name);
        for (bool left : {true, false}) {
            if (!sided && !left) continue;
            const std::string name = Sided(e.name, left), anchor = Sided(e.anchor, left);
            if (e.above) {
                InsertAbove(c, anchor, name, 0.5);
            } else {
                D3DXVECTOR3 offset = e.offset;
                if (!left) offset.x = -offset.x;
                AddLeaf(c, anchor, name, offset);
            }
        }
    }
    return c;
}

// Test part results so far, to tell whether a case of a table failed.
int Failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

std::string Describe(const xi::RoleAssignment& roles, const Skeleton& skeleton) {
    std::string text;
    for (std::size_t i = 0; i < skeleton.size(); ++i)
        text += "  " + skeleton[i].name + " -> " + xi::RoleName(roles.roles[i]) +
                (roles.notes[i].empty() ? "" : "  [" + roles.notes[i] + "]") + "\n";
    for (const std::string& r : roles.remarks) text += "  (" + r + ")\n";
    return text;
}

TEST(AssignRoles, EveryNamingFamilyGetsEveryRoleOnItsBone) {
    for (const Family& family : Families()) {
        SCOPED_TRACE(family.name);
        const int failures = Failures();
        const xi::Character c = Build(family);
        // What each bone must get; every other bone gets none.
        std::map<std::string, Role> expected;
        for (const NamedRole& r : kSampleRoles) {
            auto it = family.names.find(r.bone);
            expected[it == family.names.end() ? r.bone : it->second] = r.role;
        }
        for (const Extra& e : family.extras)
            for (bool left : {true, false})
                if (e.role != Role::None) expected[Sided(e.name, left)] = left ? e.role : Mirrored(e.role);
        const xi::RoleAssignment roles = xi::AssignRoles(c.frames);
        ASSERT_EQ(roles.roles.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            auto it = expected.find(c.frames[i].name);
            const Role want = it == expected.end() ? Role::None : it->second;
            EXPECT_EQ(xi::RoleName(roles.roles[i]), std::string(xi::RoleName(want))) << c.frames[i].name;
        }
        EXPECT_EQ(roles.hips, IndexOf(c.frames, family.names.empty() ? "Hips" : family.names.at("Hips")));
        if (Failures() != failures) ADD_FAILURE() << Describe(roles, c.frames);
    }
}

// Where the hierarchy or the rest pose contradicts a name, that bone loses
// its role and its note says why; the other bones keep theirs.
TEST(AssignRoles, TopologyThatContradictsTheNamesWithdrawsTheRole) {
    struct Case {
        const char* what;
        std::function<void(xi::Character&)> edit;
        std::map<std::string, std::string> withdrawn;  // bone -> a part of its note
    };
    auto swapNames = [](xi::Character& c, const std::string& a, const std::string& b) {
        Rename(c, {{a, "\x01"}});
        Rename(c, {{b, a}});
        Rename(c, {{"\x01", b}});
    };
    const Case cases[] = {
        {"a LeftHand whose parent chain is the right arm",
         [&](xi::Character& c) { swapNames(c, "LeftHand", "RightHand"); },
         {{"LeftHand", "runs through \"RightLowerArm\""}, {"RightHand", "runs through \"LeftLowerArm\""}}},
        {"a LeftUpLeg above the hips",
         [](xi::Character& c) {
             Rename(c, {{"Character", "LeftUpLeg"}});
         },
         {{"LeftUpLeg", "not below the hips"}}},
        {"a leg bone higher than the hips",
         [](xi::Character& c) {
             Rename(c, {{"LeftShoulder", "LeftThigh"}});
         },
         {{"LeftThigh", "higher than the hips"},
          {"LeftUpperArm", "runs through \"LeftThigh\""},
          {"LeftLowerArm", "runs through \"LeftThigh\""},
          {"LeftHand", "runs through \"LeftThigh\""}}},
        {"a lower arm that is not below the upper arm",
         [](xi::Character& c) {
             Rename(c, {{"LeftLowerArm", "LeftElbowPad"}});
             AddLeaf(c, "LeftShoulder", "LeftForeArm", {0.1f, 0.05f, 0});
         },
         {{"LeftForeArm", "not below \"LeftUpperArm\""}}},
        {"a left arm that lies over the right one",
         [](xi::Character& c) {
             for (const char* bone : {"LeftShoulder", "LeftUpperArm", "LeftLowerArm", "LeftHand"}) {
                 D3DXMATRIX& rest = c.frames[static_cast<std::size_t>(IndexOf(c.frames, bone))].rest;
                 rest._41 = -rest._41;
             }
         },
         {{"LeftShoulder", "on the right of the hips"},
          {"LeftUpperArm", "on the right of the hips"},
          {"LeftLowerArm", "on the right of the hips"},
          {"LeftHand", "on the right of the hips"}}},
        {"hands that do not mirror each other",
         [](xi::Character& c) {
             SetTranslation(c.frames[static_cast<std::size_t>(IndexOf(c.frames, "LeftHand"))].rest, {0.02f, 0, 0});
         },
         {{"LeftHand", "does not mirror"}, {"RightHand", "does not mirror"}}},
        {"two left hands, neither below the other",
         [](xi::Character& c) {
             AddLeaf(c, "LeftLowerArm", "L_Hand", {0.24f, 0.01f, 0});
         },
         {{"LeftHand", "neither takes the role"}, {"L_Hand", "neither takes the role"}}},
        // The skeleton's own axes, not x and y: lying on its back, head to +x, its left to +z.
        {"a skeleton turned: up is +x, its left +z",
         [](xi::Character& c) {
             c.frames[0].rest = Matrix(Mul(Turn({0, 1, 0}, -kPi / 2), Turn({0, 0, 1}, -kPi / 2)));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int failures = Failures();
        xi::Character character = ReadSample("character.x");
        character.animations.clear();
        c.edit(character);
        const xi::RoleAssignment roles = xi::AssignRoles(character.frames);
        for (std::size_t i = 0; i < character.frames.size(); ++i) {
            const std::string& name = character.frames[i].name;
            auto it = c.withdrawn.find(name);
            if (it != c.withdrawn.end()) {
                EXPECT_EQ(roles.roles[i], Role::None) << name;
                EXPECT_NE(roles.notes[i].find(name + ": "), std::string::npos) << roles.notes[i];
                EXPECT_NE(roles.notes[i].find(it->second), std::string::npos) << roles.notes[i];
                continue;
            }
            for (const NamedRole& r : kSampleRoles) {
                if (r.bone != name) continue;
                EXPECT_EQ(roles.roles[i], r.role) << name << ": " << roles.notes[i];
            }
        }
        if (Failures() != failures) ADD_FAILURE() << Describe(roles, character.frames);
    }
}

// Any skeleton gets an answer; the mapping refuses what is not a humanoid
// and playing refuses a mapping of other skeletons.
TEST(AssignRoles, HostileSkeletonsGetAnAnswer) {
    auto bone = [](std::string name, int parent, float y = 0.1f) {
        dx8::MatrixTrack t;
        t.name = std::move(name);
        t.hasName = true;
        t.parent = parent;
        t.rest._42 = y;
        return t;
    };
    std::vector<Skeleton> skeletons = {
        {},
        {bone("Hips", -1)},
        {bone("Hips", 5), bone("LeftUpLeg", 7), bone("LeftUpLeg", 1), bone("Head", 3)},
        {bone("", -9), bone(":", 0), bone("mixamorig:", 1), bone("Bip01", 2), bone("DEF-", 3), bone("L", 4),
         bone("_l", 5), bone(".L.001", 6), bone(std::string("Left\0Hand", 9), 7), bone("\xff\xfe", 8),
         bone(std::string(100000, 'L'), 9)},
    };
    // Not-a-number rests, and a deep chain of bones all named as one hand.
    Skeleton nan = {bone("Hips", -1), bone("LeftUpLeg", 0), bone("RightUpLeg", 0), bone("Head", 0)};
    for (auto& b : nan) b.rest._41 = std::nanf("");
    skeletons.push_back(nan);
    Skeleton chain = {bone("Hips", -1)};
    for (int i = 1; i < 20000; ++i) chain.push_back(bone("LeftHand", i - 1));
    skeletons.push_back(chain);

    const Skeleton& sample = Walk().frames;
    for (const Skeleton& s : skeletons) {
        SCOPED_TRACE(s.size());
        const xi::RoleAssignment roles = xi::AssignRoles(s);
        ASSERT_EQ(roles.roles.size(), s.size());
        ASSERT_EQ(roles.notes.size(), s.size());
        for (int r = 1; r < xi::kRoleCount; ++r)
            EXPECT_LE(std::count(roles.roles.begin(), roles.roles.end(), static_cast<Role>(r)), 1);
        xi::SkeletonMapping mapping;
        EXPECT_FALSE(xi::MapSkeletons(sample, s, {}, mapping).ok());
        EXPECT_FALSE(xi::MapSkeletons(s, sample, {}, mapping).ok());
        EXPECT_TRUE(mapping.bones.empty());
    }

    // Retarget refuses what does not fit.
    const xi::SkeletonMapping mapping = Map(sample, sample);
    xi::Character source = Walk();
    xi::Animation out;
    struct Refusal {
        const char* what;
        std::function<velmora::Status()> call;
        const char* message;
    };
    const Refusal refusals[] = {
        {"no such animation", [&] { return xi::Retarget(source, 3, sample, mapping, out); }, "no animation 3"},
        {"another target",
         [&] { return xi::Retarget(source, 0, Skeleton(sample.begin(), sample.end() - 1), mapping, out); },
         "the mapping was made for other skeletons"},
        {"another source",
         [&] {
             xi::Character other = source;
             Rename(other, {{"Hips", "Pelvis"}});
             return xi::Retarget(other, 0, sample, mapping, out);
         },
         "the mapping was made for other skeletons"},
        {"tracks that are not the frames",
         [&] {
             xi::Character other = source;
             other.animations[0].tracks.pop_back();
             return xi::Retarget(other, 0, sample, mapping, out);
         },
         "tracks for 22 frames"},
    };
    for (const Refusal& r : refusals) {
        const velmora::Status status = r.call();
        EXPECT_NE(status.error.find(r.message), std::string::npos) << r.what << ": " << status.error;
        EXPECT_TRUE(out.tracks.empty()) << r.what;
    }
}

// ---------------------------------------------------------------------------
// Map files and the mapping.

TEST(BoneMap, ReadsPairsCommentsBlankLinesAndQuotedNames) {
    const std::string text =
        "\xEF\xBB\xBF# target      source\r\n"
        "\r\n"
        "Hips  mixamorig:Hips   # the root of the body\r\n"
        "\t\"Left Hand\"\t\"Bip01 L Hand\"\n"
        "   \n"
        "\"say \\\"hi\\\"\" back\\slash\n"
        "Head -\n"
        "Neck \"-\"";
    std::vector<xi::BonePair> pairs;
    const velmora::Status status = xi::ReadBoneMap(text, "rig.map", pairs);
    ASSERT_TRUE(status.ok()) << status.error;
    const std::vector<std::vector<std::string>> expected = {
        {"Hips", "mixamorig:Hips", "rig.map:3"},
        {"Left Hand", "Bip01 L Hand", "rig.map:4"},
        {"say \"hi\"", "back\\slash", "rig.map:6"},
        {"Head", "", "rig.map:7"},
        {"Neck", "-", "rig.map:8"},
    };
    ASSERT_EQ(pairs.size(), expected.size());
    for (std::size_t i = 0; i < pairs.size(); ++i)
        EXPECT_EQ((std::vector<std::string>{pairs[i].target, pairs[i].source, pairs[i].where}), expected[i]);
}

TEST(BoneMap, RefusesBadLinesSayingWhereAndWhat) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hips\n", "m:1: expected TARGET SOURCE, found 1 name"},
        {"# fine\nHips Hips Spine\n", "m:2: expected TARGET SOURCE, found 3 names"},
        {"\"Left Hand Hand\n", "m:1: unterminated quote"},
        {"\"\" Hips\n", "m:1: empty name"},
        {"Hi\x01ps Hips\n", "m:1: control character 0x01"},
        {"Hi\"ps Hips\n", "m:1: a quote inside a name"},
        {"\"Hips\"x Hips\n", "m:1: a blank must follow a quoted name"},
        {std::string(2000, 'a') + " Hips\n", "m:1: a name longer than 1024 bytes"},
        {"\"" + std::string(2000, 'a') + "\" Hips\n", "m:1: a name longer than 1024 bytes"},
        {"Hips a\n\nHips b\n", "m:3: the target bone \"Hips\" is mapped already on line 1"},
    };
    for (const auto& [text, message] : cases) {
        std::vector<xi::BonePair> pairs = {{"kept", "as it was", "x:1"}};
        const velmora::Status status = xi::ReadBoneMap(text, "m", pairs);
        EXPECT_EQ(status.error.substr(0, message.size()), message) << text.substr(0, 40);
        EXPECT_EQ(pairs.size(), 1u);
    }
}

TEST(BoneMap, ReadsAFileUnderTheFileRules) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("velmora-bonemap-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "rig.map").string();
    std::ofstream(path) << "Hips pelvis\nSpine spine_01 # lower back\n";
    std::vector<xi::BonePair> pairs;
    ASSERT_TRUE(xi::ReadBoneMap(path, pairs).ok());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].where, path + ":2");
    for (const std::string& bad : {(dir / "missing.map").string(), dir.string()}) {
        const velmora::Status status = xi::ReadBoneMap(bad, pairs);
        EXPECT_EQ(status.error.rfind(bad + ": ", 0), 0u) << status.error;
    }
    std::ofstream(path) << std::string(xi::kMaxBoneMapBytes + 1, '#');
    EXPECT_NE(xi::ReadBoneMap(path, pairs).error.find("too large"), std::string::npos);
    EXPECT_EQ(pairs.size(), 2u);
    fs::remove_all(dir);
}

std::vector<xi::BonePair> Pairs(const std::string& text) {
    std::vector<xi::BonePair> pairs;
    const velmora::Status status = xi::ReadBoneMap(text, "map.txt", pairs);
    EXPECT_TRUE(status.ok()) << status.error;
    return pairs;
}

TEST(MapSkeletons, OverridesTakeEffectBoneByBone) {
    const Skeleton& sample = Walk().frames;
    const xi::Character source = Variant(kCmuNames, Build::NamesOnly);
    const Skeleton& s = source.frames;
    auto match = [&](const xi::SkeletonMapping& m, const std::string& bone) {
        return m.bones[static_cast<std::size_t>(IndexOf(sample, bone))];
    };

    // A map that swaps the upper arms: the target's left arm plays the source's right.
    const xi::SkeletonMapping swapped =
        Map(sample, s, Pairs("# swapped on purpose\nLeftUpperArm RightArm\n\nRightUpperArm LeftArm\n"));
    EXPECT_EQ(match(swapped, "LeftUpperArm").source, IndexOf(s, "RightArm"));
    EXPECT_EQ(match(swapped, "LeftUpperArm").how, xi::Match::MapFile);
    EXPECT_EQ(match(swapped, "LeftUpperArm").note, "map.txt:2");
    EXPECT_EQ(match(swapped, "RightUpperArm").source, IndexOf(s, "LeftArm"));
    EXPECT_EQ(match(swapped, "LeftLowerArm").how, xi::Match::NameAndPlace);
    const xi::Animation played = Play(source, sample, swapped);
    double gap = 0;
    for (std::uint32_t tick : FrameTicks(played.tracks)) {
        const auto a = xi::WorldMatrices(played.tracks, tick), b = xi::WorldMatrices(source.animations[0].tracks, tick);
        gap = std::max(gap, RotationGap(a[static_cast<std::size_t>(IndexOf(sample, "LeftUpperArm"))],
                                        b[static_cast<std::size_t>(IndexOf(s, "RightArm"))]));
    }
    EXPECT_LT(gap, 1e-5);

    // A source bone taken from another target bone leaves that one at rest,
    // saying so; "-" leaves a bone at rest.
    xi::SkeletonMapping taken;
    const velmora::Status status = xi::MapSkeletons(sample, s, Pairs("Chest Spine\nHead -\n"), taken);
    ASSERT_TRUE(status.ok()) << status.error;
    EXPECT_EQ(match(taken, "Chest").source, IndexOf(s, "Spine"));
    EXPECT_EQ(match(taken, "Spine").how, xi::Match::Rest);
    EXPECT_EQ(match(taken, "Spine").note, "its source \"Spine\" is taken by \"Chest\" (map.txt:1)");
    ASSERT_EQ(status.warnings.size(), 1u);
    EXPECT_NE(status.warnings[0].find("\"Spine\", which is left at rest"), std::string::npos) << status.warnings[0];
    EXPECT_EQ(match(taken, "Head").how, xi::Match::Rest);
    EXPECT_EQ(match(taken, "Head").note, "left at rest by map.txt:2");
}

TEST(MapSkeletons, RefusesWhatCannotBeMapped) {
    const Skeleton& sample = Walk().frames;
    xi::Character noHips = Walk();
    Rename(noHips, {{"Hips", "Root2"}});
    xi::Character noArms = Walk();
    Rename(noArms, {{"LeftUpperArm", "Bone1"}, {"LeftLowerArm", "Bone2"}, {"RightHand", "Bone3"}});
    struct Case {
        const char* what;
        const Skeleton* target;
        const Skeleton* source;
        std::string map;
        std::string message;
    };
    const Case cases[] = {
        {"a target bone neither has", &sample, &sample, "Hips Hips\nNope Hips\n",
         "map.txt:2: no bone \"Nope\" in the target skeleton, nor in the source"},
        {"a source bone neither has", &sample, &sample, "Hips Nope\n",
         "map.txt:1: no bone \"Nope\" in the source skeleton, nor in the target"},
        {"a source bone given as the target", &sample, &noHips.frames, "Root2 Hips\n",
         "map.txt:1: no bone \"Root2\" in the target skeleton (it is a source bone; a line reads TARGET SOURCE)"},
        {"a source bone mapped twice", &sample, &sample, "LeftHand LeftHand\n# both\nRightHand LeftHand\n",
         "map.txt:3: the source bone \"LeftHand\" is taken by both \"LeftHand\" (map.txt:1) and \"RightHand\" "
         "(map.txt:3)"},
        {"a source without hips", &sample, &noHips.frames, "",
         "the source skeleton has no bone recognisable as the hips"},
        {"a target that is not humanoid", &noArms.frames, &sample, "",
         "the target skeleton is not humanoid: it has hips, spine, chest, neck, head, left shoulder, left hand, "
         "left upper leg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xi::SkeletonMapping mapping;
        const velmora::Status status = xi::MapSkeletons(*c.target, *c.source, Pairs(c.map), mapping);
        EXPECT_EQ(status.error.substr(0, c.message.size()), c.message) << status.error;
        EXPECT_TRUE(mapping.bones.empty());
    }
    xi::SkeletonMapping mapping;
    const std::string lacks = xi::MapSkeletons(noArms.frames, sample, {}, mapping).error;
    EXPECT_NE(lacks.find("; it lacks left upper arm, left lower arm, right hand"), std::string::npos) << lacks;
}

TEST(MapSkeletons, ListsTheSourceBonesItFoldsAndDrops) {
    xi::Character source = Variant(kMixamoNames, Build::Everything);
    AddLeaf(source, "mixamorig:LeftHand", "mixamorig:LeftHandIndex1", {3, 0, 0});
    const xi::SkeletonMapping mapping = Map(Walk().frames, source.frames);
    std::map<std::string, std::pair<bool, std::string>> unmapped;
    for (const xi::UnmappedBone& u : mapping.unmapped)
        unmapped[source.frames[static_cast<std::size_t>(u.bone)].name] = {u.folded, u.note};
    ASSERT_EQ(unmapped.size(), 3u);
    EXPECT_EQ(unmapped["mixamorig:Spine1"],
              std::make_pair(true, std::string("between \"mixamorig:Spine\" and \"mixamorig:Spine2\": folded into the "
                                               "mapped bone below it")));
    EXPECT_TRUE(unmapped["Armature"].first) << unmapped["Armature"].second;
    EXPECT_EQ(unmapped["mixamorig:LeftHandIndex1"],
              std::make_pair(false, std::string("no mapped bone below it: dropped")));
    EXPECT_EQ(mapping.bones[0].how, xi::Match::Rest);
    EXPECT_EQ(mapping.bones[0].note, "no humanoid role");
}

}  // namespace
