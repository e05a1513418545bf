// Retargeting: the sample walk written onto skeletons built otherwise (other
// names, an A-pose, bones rolled and with other local axes, other lengths
// and units, extra in-between bones) and played back onto the sample, where
// it must give the walk's own joint positions; roles of every naming family
// and of skeletons whose topology contradicts their names; map files.
#include "host/ximport/retarget.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "examples/motions/variants.h"
#include "host/ximport/formats.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;
// The skeletons are built by the motion variants library (examples/motions).
namespace mv = velmora::motions;
using mv::AddLeaf;
using mv::Build;
using mv::Extra;
using mv::Families;
using mv::Family;
using mv::HipsAsRoot;
using mv::IndexOf;
using mv::kPi;
using mv::Length;
using mv::Matrix;
using mv::Minus;
using mv::Mul;
using mv::Rename;
using mv::RollEveryBone;
using mv::ScaleLengths;
using mv::SetTranslation;
using mv::Sided;
using mv::Skeleton;
using mv::Translation;
using mv::Turn;
using mv::TurnRest;
using xi::Role;

// Both tables are keyed by the sample's bone name and hold the rig's name as the value. Rename and
// the lookups through "Chest" or "Hips" below depend on that direction.
const std::map<std::string, std::string>& kMixamoNames = mv::MixamoNames();
const std::map<std::string, std::string>& kCmuNames = mv::CmuNames();

// ---------------------------------------------------------------------------
// Small math.

// The largest difference of two rotation matrices' entries.
double RotationGap(const D3DXMATRIX& a, const D3DXMATRIX& b) {
    // Decomposing sets scale and translation aside, so matrices of rigs in different units can be
    // compared by rotation alone.
    D3DXQUATERNION qa, qb;
    D3DXVECTOR3 s, t;
    D3DXMatrixDecompose(&s, &qa, &t, &a);
    D3DXMatrixDecompose(&s, &qb, &t, &b);
    // The quaternions go back to matrices before the comparison because q and -q are the same
    // rotation; their components could differ by up to 2 where the matrices are equal.
    const D3DXMATRIX ma = Matrix(qa), mb = Matrix(qb);
    double gap = 0;
    // Just the upper 3 x 3 part holds rotation. Widening one operand to double makes the
    // subtraction run in double precision.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) gap = std::max(gap, std::fabs(double{ma.m[r][c]} - mb.m[r][c]));
    return gap;
}

// ---------------------------------------------------------------------------
// The sample and the rigs built from it.

xi::Character ReadSample(const std::string& name) {
    velmora::Result<xi::Character> status =
        xi::ReadCharacter(std::string(VELMORA_SOURCE_DIR) + "/examples/sample/" + name);
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns one. After a failed read the test is already marked failed
    // and goes on with whatever the result holds.
    EXPECT_TRUE(status.ok()) << status.error;
    return std::move(status.value);
}
// The walk is parsed on the first call and then shared by the tests of this process. It is const,
// so a test that wants to edit it takes a copy first.
const xi::Character& Walk() {
    static const xi::Character walk = ReadSample("walk.x");
    return walk;
}

// The sample walk as another rig would hold it (mv::Variant).
xi::Character Variant(const std::map<std::string, std::string>& names, Build build) {
    return mv::Variant(Walk(), names, build);
}

// ---------------------------------------------------------------------------
// Poses.

std::vector<D3DXVECTOR3> JointPositions(const Skeleton& tracks, std::uint32_t tick) {
    // The positions come out in the skeleton's own bone order, so an index found with IndexOf also
    // addresses this vector. Callers must look the index up in the same skeleton they pass here.
    std::vector<D3DXVECTOR3> out;
    for (const D3DXMATRIX& m : xi::WorldMatrices(tracks, tick)) out.push_back(Translation(m));
    return out;
}

std::vector<std::uint32_t> FrameTicks(const Skeleton& tracks) {
    // One tick per whole frame, both ends included when the last tick falls on a frame: a walk of
    // frames 0 to 30 gives 31 ticks. A last tick of 0 still gives the single tick 0.
    std::vector<std::uint32_t> ticks;
    for (std::uint32_t t = 0; t <= xi::LastTick(tracks); t += dx8::kTicksPerFrame) ticks.push_back(t);
    return ticks;
}

// The target comes first and the source second, as in MapSkeletons. Without pairs the match rests
// on names and topology alone. This helper is for mappings that must succeed; tests of refusals or
// warnings call MapSkeletons themselves to see the status.
xi::SkeletonMapping Map(const Skeleton& target, const Skeleton& source, const std::vector<xi::BonePair>& pairs = {}) {
    xi::SkeletonMapping mapping;
    const velmora::Status status = xi::MapSkeletons(target, source, pairs, mapping);
    EXPECT_TRUE(status.ok()) << status.error;
    return mapping;
}

// Plays animation 0 of the source. The target must be the skeleton the mapping was made for, and
// the source's frames likewise, or Retarget refuses the mapping.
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
            // The index in the played skeleton is looked up by name, so the two skeletons need not
            // list their bones in the same order.
            const int j = IndexOf(played, truth[i].name);
            // Roots are left out here; the test that plays onto the variants measures its root
            // separately. A bone the played skeleton lacks is passed over, so callers must compare
            // skeletons that share their names.
            if (truth[i].parent < 0 || j < 0) continue;
            worst = std::max(worst, Length(Minus(a[static_cast<std::size_t>(j)], b[i])));
        }
    }
    return worst;
}

// ---------------------------------------------------------------------------
// Pose transfer.

TEST(Retarget, GeneratedVariantsPlayBackOntoTheSampleAsTheWalk) {
    // This is a round trip: each variant holds the sample's walk on another rig, so playing it
    // back onto the sample must give the original walk, which serves as the truth.
    const Skeleton& sample = Walk().frames;
    const Skeleton& walk = Walk().animations.at(0).tracks;
    struct Case {
        const char* what;
        std::map<std::string, std::string> names;
        Build build;
        double tolerance;  // metres
    };
    // Rigs with altered rest poses may stray 5 mm from the walk; a rig that differs by its names
    // alone must agree within 0.01 mm, since there is no pose difference to carry over.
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
        // "Character" has no humanoid role, so the mapping leaves it at rest, although Retarget
        // still lets it carry the travel. The other bones must be matched by both name and place;
        // a weaker kind of match would show up here with its note.
        for (const xi::BoneMatch& m : mapping.bones)
            EXPECT_EQ(m.how, m.name == "Character" ? xi::Match::Rest : xi::Match::NameAndPlace)
                << m.name << ": " << m.note;
        const xi::Animation played = Play(variant, sample, mapping);
        if (c.build == Build::NamesOnly) {
            // Keys every half frame instead of at the source's keys: between
            // them the source is interpolated, at them it is the same.
            xi::Animation halves;
            // The last argument sets the key step, here half a frame, in place of the source's own
            // key ticks.
            ASSERT_TRUE(xi::Retarget(variant, 0, sample, mapping, halves, {dx8::kTicksPerFrame / 2}).ok());
            // 30 frames at two keys a frame, plus the closing key, make 61. Track 1 is looked at
            // because bone 0 is "Character", which is not driven by a source bone.
            EXPECT_EQ(halves.tracks[1].rotationKeys.size(), 61u);
            // Measured at whole frames, which are every second key of this animation and the ticks
            // where the source has its own pose.
            EXPECT_LT(WorstJointGap(halves.tracks, walk, FrameTicks(walk)), c.tolerance);
        }

        // The target's bones, named and ordered as the target's, keyed at the source's ticks.
        ASSERT_EQ(played.tracks.size(), sample.size());
        for (std::size_t i = 0; i < sample.size(); ++i) {
            EXPECT_EQ(played.tracks[i].name, sample[i].name);
            EXPECT_EQ(played.tracks[i].parent, sample[i].parent);
            // Bone 0 is checked too: a target bone is keyed at the source's ticks even when the
            // mapping leaves it at rest.
            std::vector<std::uint32_t> ticks;
            for (const auto& k : played.tracks[i].rotationKeys) ticks.push_back(k.tick);
            EXPECT_EQ(ticks, xi::KeyTicks(variant.animations[0].tracks)) << sample[i].name;
        }

        const double gap = WorstJointGap(played.tracks, walk, FrameTicks(walk));
        EXPECT_LT(gap, c.tolerance);
        // Joint positions alone would miss a bone twisted about its own length, or a wrongly
        // turned bone with no child, so the world rotations are compared as well. The same index
        // can be used on both sides because the names and order were checked above.
        double rotationGap = 0;
        for (std::uint32_t tick : FrameTicks(walk)) {
            const auto a = xi::WorldMatrices(played.tracks, tick), b = xi::WorldMatrices(walk, tick);
            for (std::size_t i = 1; i < sample.size(); ++i)
                rotationGap = std::max(rotationGap, RotationGap(a[i], b[i]));
        }
        // The bound is on matrix entries: 1e-3 is roughly a turn of 0.06 degrees.
        EXPECT_LT(rotationGap, c.build == Build::NamesOnly ? 1e-5 : 1e-3);
        ::testing::Test::RecordProperty(c.what, std::to_string(gap * 1000) + " mm");
    }

    // A capture keeps its rest pose at the origin (the root's OFFSET 0, the
    // feet below the ground) while its motion stands on the ground: the
    // target still stands on its own, not a hip height above it.
    xi::Character capture = Variant(kCmuNames, Build::HipsAtRoot);
    // The root is held twice, in the frames and in the animation's tracks, each with a rest matrix
    // of its own. Both are moved to the origin so that they still agree; the keys stay as they
    // are, which leaves the motion standing on the ground.
    for (dx8::MatrixTrack* root : {&capture.frames[0], &capture.animations[0].tracks[0]})
        SetTranslation(root->rest, {0, 0, 0});
    // The mapping is made after the edit, from the changed rest pose, because it is the rest
    // heights that this case is about.
    const xi::Animation played = Play(capture, sample, Map(sample, capture.frames));
    EXPECT_LT(WorstJointGap(played.tracks, walk, FrameTicks(walk)), 0.005);
}

TEST(Retarget, TheSampleWalkPlaysOntoTheGeneratedVariants) {
    // The opposite direction from the test above: here the sample is the source and the generated
    // rigs are the targets.
    const std::pair<const std::map<std::string, std::string>*, Build> cases[] = {
        {&kMixamoNames, Build::Everything},
        {&kCmuNames, Build::Everything},
        {&kMixamoNames, Build::Turned},
        {&kCmuNames, Build::HipsAtRoot},
    };
    for (const auto& [names, build] : cases) {
        // The rig's own name for the chest tells the naming families apart and the suffix tells
        // the builds apart. The four labels must differ, because RecordProperty keeps one value
        // per key and a repeated key would overwrite an earlier case.
        const std::string what = names->at("Chest") + (build == Build::Turned       ? "_turned"
                                                       : build == Build::HipsAtRoot ? "_hips_at_root"
                                                                                    : "");
        SCOPED_TRACE(what);
        const xi::Character variant = Variant(*names, build);
        const xi::Animation played = Play(Walk(), variant.frames, Map(variant.frames, Walk().frames));
        // The variant's own walk is the truth, 120 times larger.
        const Skeleton& truth = variant.animations.at(0).tracks;
        // Dividing by 120 brings the gap back to the sample's metres, so the 0.005 below means 5
        // mm, or 0.6 of the variant's units.
        const double gap = WorstJointGap(played.tracks, truth, FrameTicks(truth)) / 120;
        EXPECT_LT(gap, 0.005);
        // So is its root, which carries the travel along the variant's own
        // ground (its hips when they are the root) at its own height.
        double rootGap = 0;
        // WorstJointGap skips roots, so the root, bone 0, is measured here on its own.
        for (std::uint32_t tick : FrameTicks(truth))
            rootGap = std::max(rootGap,
                               Length(Minus(JointPositions(played.tracks, tick)[0], JointPositions(truth, tick)[0])));
        // 1e-5 m is 0.0012 of the variant's units, far tighter than the bound for the joints below
        // the root.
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
    // Builds the target from a copy of the sample and returns just its frames, so the animations
    // are dropped first. The bones are addressed by the sample's names throughout, including the
    // name test inside ScaleLengths, which is why Rename has to come last.
    auto longLegs = [](bool hipsAtRoot) {
        xi::Character target = Walk();
        target.animations.clear();
        // The upper arms turn 45 degrees about z in opposite senses, so the two sides stay mirror
        // images and the rig keeps the symmetry that role assignment checks.
        TurnRest(target, "LeftUpperArm", Turn({0, 0, 1}, -kPi / 4));
        TurnRest(target, "RightUpperArm", Turn({0, 0, 1}, kPi / 4));
        RollEveryBone(target);
        ScaleLengths(target, [](const std::string& name) {
            // A bone's rest translation runs from its parent's joint, so the thigh's length sits
            // on the lower leg, the shin's on the foot and the foot's on the toes. The upper leg
            // is not in this list: its offset is the width of the hips, which grows with the rest
            // of the body.
            const bool leg = name.find("LowerLeg") != std::string::npos || name.find("Foot") != std::string::npos ||
                             name.find("Toes") != std::string::npos;
            // The 100 takes metres to centimetres, so a leg length of 0.4 becomes 46 and any other
            // length of 0.4 becomes 42.
            return (leg ? 1.15 : 1.05) * 100;
        });
        if (hipsAtRoot) HipsAsRoot(target);
        Rename(target, kMixamoNames);
        return target.frames;
    };
    // An empty table means the sample's own names, since in() below gives a bone back unchanged
    // when it finds no entry.
    const std::map<std::string, std::string> sampleNames;
    // The name tables are held by reference, so they must outlive the cases; sampleNames is a
    // named local for that reason and not a temporary in the initialiser.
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
    // The unit fields scale the tolerances and the reported figures. The long-legged rig counts as
    // 100 to the metre although its lengths are also stretched, because 1 cm on it is still 1
    // unit. The stretch itself comes in through the hip heights.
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
        // A missing bone is recorded as a failure and then read as bone 0. Casting -1 to size_t
        // would give a huge index and end the run with an access out of range.
        return static_cast<std::size_t>(std::max(i, 0));
    };
    // The hip heights above the lowest foot joint, by the rest poses.
    auto hipHeight = [&](const Skeleton& s, const std::map<std::string, std::string>& names) {
        // Frames are passed here and not tracks, so tick 0 gives the rest pose. Taking y as height
        // requires rigs that stand y up, which is why no case above uses the turned build.
        const auto p = JointPositions(s, 0);
        return p[at(s, in(names, "Hips"))].y - p[at(s, in(names, "LeftToes"))].y;
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Skeleton& walk = c.source.animations.at(0).tracks;
        const xi::Animation played = Play(c.source, c.target, Map(c.target, c.source.frames));
        ASSERT_EQ(played.tracks.size(), c.target.size());
        const std::vector<std::uint32_t> ticks = FrameTicks(walk);
        // Each height is in its own rig's units, so the ratio converts units and proportions at
        // once. For the CMU rigs, 120 times the sample's size, onto the sample it comes to about
        // 1/120.
        const double ratio = hipHeight(c.target, c.targetNames) / hipHeight(c.source.frames, c.sourceNames);

        int planted = 0;
        double worst = 0;
        for (const char* side : {"Left", "Right"}) {
            SCOPED_TRACE(side);
            // The foot is looked up separately in each skeleton, since the two rigs name and order
            // their bones differently.
            const std::size_t sourceFoot = at(walk, in(c.sourceNames, std::string(side) + "Foot"));
            const std::size_t targetFoot = at(played.tracks, in(c.targetNames, std::string(side) + "Foot"));
            std::vector<D3DXVECTOR3> source, placed;
            for (std::uint32_t t : ticks) {
                source.push_back(JointPositions(walk, t)[sourceFoot]);
                placed.push_back(JointPositions(played.tracks, t)[targetFoot]);
            }
            // A foot joint sits above the ground even when planted, so low is judged against the
            // lowest height it reaches in this walk and not against 0.
            float lowest = source.front().y;
            for (const auto& p : source) lowest = std::min(lowest, p.y);
            // Runs of frames where the source's foot is low and still; over
            // each the target's foot may move 1 cm at most.
            const double low = 0.005 * c.sourceUnits, still = 0.002 * c.sourceUnits;
            std::size_t run = 0;
            // The frames from run up to but not including f form the current run. The loop goes
            // one step past the last frame: there resting is false without any element being read,
            // which closes a run that lasts to the end. If frames 0 to 9 rest and frame 10 does
            // not, the run is judged at f = 10 and the next one starts at 10.
            for (std::size_t f = 1; f <= source.size(); ++f) {
                const bool resting = f < source.size() && source[f].y < lowest + low &&
                                     source[f - 1].y < lowest + low && Length(Minus(source[f], source[f - 1])) < still;
                if (resting) continue;
                // Runs shorter than four frames are not counted as planted. This also discards the
                // runs of a single frame that a moving foot leaves behind, as run moves up with f.
                if (f - run >= 4) {
                    planted += static_cast<int>(f - run);
                    double drift = 0;
                    // Drift is measured from the run's first frame and not between neighbours, so
                    // a slow slide adds up and is caught.
                    for (std::size_t g = run; g < f; ++g)
                        drift = std::max(drift, Length(Minus(placed[g], placed[run])));
                    EXPECT_LE(drift, 0.01 * c.targetUnits) << "frames " << run << " to " << f - 1;
                    worst = std::max(worst, drift);
                }
                run = f;
            }
        }
        // Without this check the drift test would pass trivially if the thresholds found no
        // planted run. Two feet over 31 frames give 62 at most.
        EXPECT_GE(planted, 20);  // both feet carry the weight for most of the cycle
        ::testing::Test::RecordProperty(std::string(c.what) + ": planted foot drift mm",
                                        std::to_string(worst / c.targetUnits * 1000));

        // One cycle (frames 0 to 30, 1.2 s) of the walk's 0.75 m/s: the hips
        // and the left foot, planted at both ends, travel one stride.
        const double seconds = static_cast<double>(ticks.back() - ticks.front()) / dx8::kTicksPerSecond;
        const std::size_t sourceHips = at(walk, in(c.sourceNames, "Hips"));
        // World positions of the hips are used, so it does not matter whether the source keeps its
        // travel on a root frame or on the hips. The distance is taken over x and z, leaving the
        // vertical bob out.
        const D3DXVECTOR3 sourceMove =
            Minus(JointPositions(walk, ticks.back())[sourceHips], JointPositions(walk, ticks.front())[sourceHips]);
        const double sourceTravel = std::hypot(sourceMove.x, sourceMove.z);
        // The source is held to the known 0.9 m first, so that the expected travel derived from it
        // below rests on a checked figure.
        EXPECT_NEAR(sourceTravel / c.sourceUnits, 0.75 * seconds, 0.01);
        // A CMU source travels about 108 units, and 108 / 120 gives the 0.9 m expected on the
        // sample. The long-legged rig must go between 94.5 and 103.5 cm, as its hip height grows
        // by a factor between 1.05 and 1.15.
        const double expected = sourceTravel * ratio;  // ratio takes the source's unit to the target's too
        const auto first = JointPositions(played.tracks, ticks.front());
        const auto last = JointPositions(played.tracks, ticks.back());
        // The foot is checked beside the hips because it is planted at both ends of the cycle: if
        // the body moved at another speed than the legs step, the two distances would part.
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
        // front() and back() of an empty vector are undefined, so the test has to stop here when
        // the carrier got no translation keys.
        ASSERT_FALSE(carrier.translationKeys.empty());
        const D3DXVECTOR3 move = Minus(carrier.translationKeys.back().value, carrier.translationKeys.front().value);
        // The sign is kept here, unlike in the distances above, so a walk going backwards fails.
        EXPECT_NEAR(-move.z, expected, 0.05 * expected);
        // Sideways drift may reach 1% of the stride, about 9 mm on the sample.
        EXPECT_LT(std::fabs(move.x), 0.01 * expected);
        ::testing::Test::RecordProperty(std::string(c.what) + ": " + c.carrier + " m/s vs expected",
                                        std::to_string(-move.z / c.targetUnits / seconds) + " vs " +
                                            std::to_string(expected / c.targetUnits / seconds));
        const std::size_t hips = at(played.tracks, in(c.targetNames, "Hips"));
        // When the hips are the carrier themselves, there is no frame above them to compare with,
        // and the checks below do not apply.
        if (c.carrier == played.tracks[hips].name) continue;

        // Above the hips, the carrier stays at its rest height. The hips'
        // translation keeps only their bob, the few cm the walk lowers them
        // by (a tenth of the stride); in the world they stay over the
        // carrier, nothing of the travel left between the two.
        double rise = 0, bob = 0, sway = 0;
        // _42 is the y translation in Direct3D's row-vector matrices, so this is the carrier's
        // change of height against its rest.
        for (const auto& k : carrier.translationKeys)
            rise = std::max(rise, std::fabs(double{k.value.y} - carrier.rest._42));
        // The keys are relative to the hips' parent, so travel that stayed on the hips would show
        // here as up to the whole 0.9 m stride, ten times the bound of 0.09 m.
        for (const auto& k : played.tracks[hips].translationKeys)
            bob = std::max(bob, Length(Minus(k.value, Translation(c.target[hips].rest))));
        const std::size_t root = at(played.tracks, c.carrier);
        const auto rest = JointPositions(c.target, 0);
        // The hips need not rest exactly over the root's origin, so their rest offset is taken out
        // before the sway is measured.
        const D3DXVECTOR3 restOffset = Minus(rest[hips], rest[root]);
        for (std::uint32_t t : ticks) {
            const auto p = JointPositions(played.tracks, t);
            const D3DXVECTOR3 off = Minus(Minus(p[hips], p[root]), restOffset);
            // Height is left out because it holds the bob already bounded above; what remains is
            // any travel left between the carrier and the hips.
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
    // The left roles form one block of the enum, from LeftShoulder up to but not including
    // RightShoulder, and each right role lies kRightRoles further on, so LeftHand becomes
    // RightHand. Central roles, right roles and None come back unchanged. The enum's order must
    // keep this layout.
    if (r < static_cast<int>(Role::LeftShoulder) || r >= static_cast<int>(Role::RightShoulder)) return role;
    return static_cast<Role>(r + xi::kRightRoles);
}

// Test part results so far, to tell whether a case of a table failed.
int Failures() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

// Lists each bone with its role and note, then the remarks. The roles and notes must be parallel
// to the skeleton's bones. The tests add this text only when a case has failed, to show the whole
// assignment beside the single mismatch.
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
        // Taken anew for each family, because the ADD_FAILURE at the end of a failed case raises
        // the count too.
        const int failures = Failures();
        const xi::Character c = mv::BuildFamily(ReadSample("character.x"), family);
        // What each bone must get; every other bone gets none.
        std::map<std::string, Role> expected;
        // A bone the family does not rename keeps the sample's name, so its role is expected under
        // that name.
        for (const NamedRole& r : kSampleRoles) {
            auto it = family.names.find(r.bone);
            expected[it == family.names.end() ? r.bone : it->second] = r.role;
        }
        // Both sides of an extra are entered from its left role. Mirrored gives a central role
        // back unchanged, so the two passes agree on it.
        for (const Extra& e : family.extras)
            for (bool left : {true, false})
                if (e.role != Role::None) expected[Sided(e.name, left)] = left ? e.role : Mirrored(e.role);
        const xi::RoleAssignment roles = xi::AssignRoles(c.frames);
        ASSERT_EQ(roles.roles.size(), c.frames.size());
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            auto it = expected.find(c.frames[i].name);
            const Role want = it == expected.end() ? Role::None : it->second;
            // Comparing role names makes a failure readable, and the std::string on one side makes
            // the comparison go by text and not by pointer.
            EXPECT_EQ(xi::RoleName(roles.roles[i]), std::string(xi::RoleName(want))) << c.frames[i].name;
        }
        // A family with an empty table uses the sample's names. Any other table must have an entry
        // for "Hips", or at() throws.
        EXPECT_EQ(roles.hips, IndexOf(c.frames, family.names.empty() ? "Hips" : family.names.at("Hips")));
        if (Failures() != failures) ADD_FAILURE() << Describe(roles, c.frames);
    }
}

// Where the hierarchy or the rest pose contradicts a name, that bone loses
// its role and its note says why; the other bones keep theirs.
TEST(AssignRoles, TopologyThatContradictsTheNamesWithdrawsTheRole) {
    // The keys of withdrawn are the names after the edit. A sample bone that is not listed there
    // is expected to keep its usual role, so each case also checks that the damage does not
    // spread.
    struct Case {
        const char* what;
        std::function<void(xi::Character&)> edit;
        std::map<std::string, std::string> withdrawn;  // bone -> a part of its note
    };
    auto swapNames = [](xi::Character& c, const std::string& a, const std::string& b) {
        // The swap goes through a name that no sample bone has. Renaming a straight to b would
        // leave two bones called b, and the next step could not tell them apart. Names alone move;
        // the hierarchy and the rest pose stay.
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
             // The root takes a leg's name while the true LeftUpperLeg stays in place and must
             // keep its role: a claimant ruled out by its place does not count as a rival.
             Rename(c, {{"Character", "LeftUpLeg"}});
         },
         {{"LeftUpLeg", "not below the hips"}}},
        {"a leg bone higher than the hips",
         [](xi::Character& c) {
             // The renamed shoulder loses its claim to be a thigh, and the rest of the arm falls
             // with it because its chain to the hips runs through that bone.
             Rename(c, {{"LeftShoulder", "LeftThigh"}});
         },
         {{"LeftThigh", "higher than the hips"},
          {"LeftUpperArm", "runs through \"LeftThigh\""},
          {"LeftLowerArm", "runs through \"LeftThigh\""},
          {"LeftHand", "runs through \"LeftThigh\""}}},
        {"a lower arm that is not below the upper arm",
         [](xi::Character& c) {
             // The real lower arm gets a name that is not checked, and a new leaf beside the upper
             // arm claims the role. The hand is not listed as withdrawn, so it must keep its role
             // without a lower arm above it.
             Rename(c, {{"LeftLowerArm", "LeftElbowPad"}});
             AddLeaf(c, "LeftShoulder", "LeftForeArm", {0.1f, 0.05f, 0});
         },
         {{"LeftForeArm", "not below \"LeftUpperArm\""}}},
        {"a left arm that lies over the right one",
         [](xi::Character& c) {
             // Negating each bone's x offset from its parent mirrors the whole chain, not just the
             // shoulder, so the four bones all end up on the wrong side.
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
             // This shortens the left forearm to 2 cm while the right one stays as it was. Nothing
             // tells which of the two is wrong, so both hands lose the role.
             SetTranslation(c.frames[static_cast<std::size_t>(IndexOf(c.frames, "LeftHand"))].rest, {0.02f, 0, 0});
         },
         {{"LeftHand", "does not mirror"}, {"RightHand", "does not mirror"}}},
        {"two left hands, neither below the other",
         [](xi::Character& c) {
             // The new leaf is a sibling of LeftHand, so the hierarchy cannot settle which is the
             // hand, and the role goes to neither.
             AddLeaf(c, "LeftLowerArm", "L_Hand", {0.24f, 0.01f, 0});
         },
         {{"LeftHand", "neither takes the role"}, {"L_Hand", "neither takes the role"}}},
        // The skeleton's own axes, not x and y: lying on its back, head to +x, its left to +z.
        {"a skeleton turned: up is +x, its left +z",
         [](xi::Character& c) {
             // The turn about y takes the left side from +x to +z, then the turn about z takes up
             // from +y to +x. No bone is listed as withdrawn: sides and heights must be judged in
             // the skeleton's own axes.
             c.frames[0].rest = Matrix(Mul(Turn({0, 1, 0}, -kPi / 2), Turn({0, 0, 1}, -kPi / 2)));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int failures = Failures();
        xi::Character character = ReadSample("character.x");
        // The animations are dropped because roles are assigned from the frames alone, and the
        // edits then have a single skeleton to change.
        character.animations.clear();
        c.edit(character);
        const xi::RoleAssignment roles = xi::AssignRoles(character.frames);
        for (std::size_t i = 0; i < character.frames.size(); ++i) {
            const std::string& name = character.frames[i].name;
            auto it = c.withdrawn.find(name);
            if (it != c.withdrawn.end()) {
                EXPECT_EQ(roles.roles[i], Role::None) << name;
                // The note must open its reason with the bone's own name as well as contain the
                // expected part.
                EXPECT_NE(roles.notes[i].find(name + ": "), std::string::npos) << roles.notes[i];
                EXPECT_NE(roles.notes[i].find(it->second), std::string::npos) << roles.notes[i];
                continue;
            }
            // A bone that is neither listed as withdrawn nor one of the sample's, such as
            // LeftElbowPad, passes through this loop unchecked.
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
    // A minimal named bone, placed by default 0.1 above its parent. The parent index is stored as
    // given, so that broken hierarchies can be built.
    auto bone = [](std::string name, int parent, float y = 0.1f) {
        dx8::MatrixTrack t;
        t.name = std::move(name);
        t.hasName = true;
        t.parent = parent;
        t.rest._42 = y;
        return t;
    };
    // In turn: no bones; hips alone; parents that lie outside the skeleton, with a Head that is
    // its own parent; and names made of bare prefixes and side marks. The explicit length 9 keeps
    // the zero byte inside "Left\0Hand", which would otherwise end the string at "Left". Walking
    // up the parents must end for all of them.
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
    // Comparisons with not-a-number are false, so a height or side test written the wrong way
    // round would let these bones through.
    for (auto& b : nan) b.rest._41 = std::nanf("");
    skeletons.push_back(nan);
    Skeleton chain = {bone("Hips", -1)};
    // The chain is 20000 deep and all but its root claim one role. Climbing to the root from every
    // bone would take about 200 million steps, and one recursive call per level could exhaust the
    // stack.
    for (int i = 1; i < 20000; ++i) chain.push_back(bone("LeftHand", i - 1));
    skeletons.push_back(chain);

    const Skeleton& sample = Walk().frames;
    for (const Skeleton& s : skeletons) {
        SCOPED_TRACE(s.size());
        const xi::RoleAssignment roles = xi::AssignRoles(s);
        ASSERT_EQ(roles.roles.size(), s.size());
        ASSERT_EQ(roles.notes.size(), s.size());
        // Role 0 is None, which any number of bones may have; each of the others may be given once
        // at most.
        for (int r = 1; r < xi::kRoleCount; ++r)
            EXPECT_LE(std::count(roles.roles.begin(), roles.roles.end(), static_cast<Role>(r)), 1);
        xi::SkeletonMapping mapping;
        // The skeleton is refused both as source and as target. The one mapping object is reused
        // throughout, so it must still be empty after each refusal.
        EXPECT_FALSE(xi::MapSkeletons(sample, s, {}, mapping).ok());
        EXPECT_FALSE(xi::MapSkeletons(s, sample, {}, mapping).ok());
        EXPECT_TRUE(mapping.bones.empty());
    }

    // Retarget refuses what does not fit.
    const xi::SkeletonMapping mapping = Map(sample, sample);
    xi::Character source = Walk();
    xi::Animation out;
    // The calls share out, which has to stay empty through them all: a refusal may not leave a
    // partial animation behind.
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
             // The edit is made on a copy, so the later cases still start from the intact source.
             // Bone count and hierarchy are unchanged here, which shows that the mapping is tied
             // to the names as well.
             xi::Character other = source;
             Rename(other, {{"Hips", "Pelvis"}});
             return xi::Retarget(other, 0, sample, mapping, out);
         },
         "the mapping was made for other skeletons"},
        {"tracks that are not the frames",
         [&] {
             xi::Character other = source;
             // The frames still fit the mapping, so that check passes and the refusal comes from
             // the track count: 21 tracks for 22 frames, the 21 bones with roles and "Character".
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
    // One text covers a byte order mark, both kinds of line end, tabs, a line of blanks, escaped
    // quotes and a last line without a newline.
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
    // This overload takes the text itself, and the second argument is just the label that appears
    // before the line number in each pair's place.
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
        // The vector starts with one entry to show that a refused text neither clears it nor adds
        // the pairs read before the bad line.
        std::vector<xi::BonePair> pairs = {{"kept", "as it was", "x:1"}};
        const velmora::Status status = xi::ReadBoneMap(text, "m", pairs);
        // The start of the error alone is compared, so the message may go on after the part given
        // in the table.
        EXPECT_EQ(status.error.substr(0, message.size()), message) << text.substr(0, 40);
        EXPECT_EQ(pairs.size(), 1u);
    }
}

TEST(BoneMap, ReadsAFileUnderTheFileRules) {
    // The process id in the directory name keeps test processes running at the same time out of
    // each other's files.
    const fs::path dir = fs::path(::testing::TempDir()) / ("velmora-bonemap-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "rig.map").string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read.
    std::ofstream(path) << "Hips pelvis\nSpine spine_01 # lower back\n";
    std::vector<xi::BonePair> pairs;
    ASSERT_TRUE(xi::ReadBoneMap(path, pairs).ok());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[1].where, path + ":2");
    // A directory can exist and still not be read as a file, so it is tried beside the missing
    // path. In both cases the error must begin with the path; rfind from position 0 tests for that
    // prefix.
    for (const std::string& bad : {(dir / "missing.map").string(), dir.string()}) {
        const velmora::Status status = xi::ReadBoneMap(bad, pairs);
        EXPECT_EQ(status.error.rfind(bad + ": ", 0), 0u) << status.error;
    }
    // One byte over the limit, and made of # so that the text would otherwise be a valid comment:
    // size is the one reason to refuse it.
    std::ofstream(path) << std::string(xi::kMaxBoneMapBytes + 1, '#');
    EXPECT_NE(xi::ReadBoneMap(path, pairs).error.find("too large"), std::string::npos);
    // The two pairs from the first read are still there after three failed reads.
    EXPECT_EQ(pairs.size(), 2u);
    fs::remove_all(dir);
}

// Map texts built here carry the label "map.txt", which is the place the expected notes and
// messages below refer to. The text itself must parse; the refusals tested with it come later,
// from MapSkeletons.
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
    // The mapping's bones are parallel to the target's, so the index comes from the sample even
    // though the match describes a source bone.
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
    // The lower arm is not in the map and must still be matched by name and place, although the
    // bone above it now plays the other side.
    EXPECT_EQ(match(swapped, "LeftLowerArm").how, xi::Match::NameAndPlace);
    const xi::Animation played = Play(source, sample, swapped);
    double gap = 0;
    // The variant differs from the sample by its names alone, so the swapped arm must show the
    // source arm's world rotation directly, with no change of axes between them.
    for (std::uint32_t tick : FrameTicks(played.tracks)) {
        const auto a = xi::WorldMatrices(played.tracks, tick), b = xi::WorldMatrices(source.animations[0].tracks, tick);
        gap = std::max(gap, RotationGap(a[static_cast<std::size_t>(IndexOf(sample, "LeftUpperArm"))],
                                        b[static_cast<std::size_t>(IndexOf(s, "RightArm"))]));
    }
    EXPECT_LT(gap, 1e-5);

    // A source bone taken from another target bone leaves that one at rest,
    // saying so; "-" leaves a bone at rest.
    xi::SkeletonMapping taken;
    // MapSkeletons is called directly because the warnings are in its status, which Map does not
    // return.
    const velmora::Status status = xi::MapSkeletons(sample, s, Pairs("Chest Spine\nHead -\n"), taken);
    ASSERT_TRUE(status.ok()) << status.error;
    EXPECT_EQ(match(taken, "Chest").source, IndexOf(s, "Spine"));
    EXPECT_EQ(match(taken, "Spine").how, xi::Match::Rest);
    EXPECT_EQ(match(taken, "Spine").note, "its source \"Spine\" is taken by \"Chest\" (map.txt:1)");
    // One warning, for the Spine that lost its source as a side effect. The Head was put at rest
    // by an explicit line, which needs none.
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
    // Two bones of the left arm and the right hand lose their recognisable names, so the messages
    // have gaps on both sides to report.
    Rename(noArms, {{"LeftUpperArm", "Bone1"}, {"LeftLowerArm", "Bone2"}, {"RightHand", "Bone3"}});
    // The skeletons are held by pointer, so the edited characters above must stay alive while the
    // cases run.
    struct Case {
        const char* what;
        const Skeleton* target;
        const Skeleton* source;
        std::string map;
        std::string message;
    };
    // The first four cases go wrong in the map and name its line; the last two have an empty map
    // and fail on the skeletons themselves.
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
        // A message is compared up to the length given, so a longer one may follow; the part about
        // what is lacking is checked after the loop.
        EXPECT_EQ(status.error.substr(0, c.message.size()), c.message) << status.error;
        EXPECT_TRUE(mapping.bones.empty());
    }
    xi::SkeletonMapping mapping;
    const std::string lacks = xi::MapSkeletons(noArms.frames, sample, {}, mapping).error;
    EXPECT_NE(lacks.find("; it lacks left upper arm, left lower arm, right hand"), std::string::npos) << lacks;
}

TEST(MapSkeletons, ListsTheSourceBonesItFoldsAndDrops) {
    xi::Character source = Variant(kMixamoNames, Build::Everything);
    // A finger under a mapped hand: it has no counterpart in the sample, nor does anything below
    // it.
    AddLeaf(source, "mixamorig:LeftHand", "mixamorig:LeftHandIndex1", {3, 0, 0});
    const xi::SkeletonMapping mapping = Map(Walk().frames, source.frames);
    std::map<std::string, std::pair<bool, std::string>> unmapped;
    for (const xi::UnmappedBone& u : mapping.unmapped)
        unmapped[source.frames[static_cast<std::size_t>(u.bone)].name] = {u.folded, u.note};
    // The three are the extra spine bone, the root frame and the finger. The first two have mapped
    // bones below them, so their motion can be folded into those; the finger has none and is
    // dropped.
    ASSERT_EQ(unmapped.size(), 3u);
    EXPECT_EQ(unmapped["mixamorig:Spine1"],
              std::make_pair(true, std::string("between \"mixamorig:Spine\" and \"mixamorig:Spine2\": folded into the "
                                               "mapped bone below it")));
    EXPECT_TRUE(unmapped["Armature"].first) << unmapped["Armature"].second;
    EXPECT_EQ(unmapped["mixamorig:LeftHandIndex1"],
              std::make_pair(false, std::string("no mapped bone below it: dropped")));
    // Bone 0 of the target is "Character", which is left at rest for having no role and not
    // because a source bone is missing.
    EXPECT_EQ(mapping.bones[0].how, xi::Match::Rest);
    EXPECT_EQ(mapping.bones[0].note, "no humanoid role");
}

}  // namespace
