/*
 * Checks the sample documents built by the generator and the committed sample files read back from
 * disk. The SampleCharacter tests inspect documents in memory: names, keys, skin weights and the
 * edits that rename or remove a frame. The SampleMotions tests go through Played, which reads a
 * file, builds tracks and an interpolate set from it, and poses the skeleton one frame at a time.
 * At must run before Joint, Lowest or Bend, since these read the world matrices it leaves behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "examples/sample/sample.h"
#include "host/engine/engine.h"
#include "host/xfile/xfile.h"
#include "host/ximport/import_channel.h"

using namespace velmora;
using xfile::Document;

namespace {

// The order counts as much as the names, because callers compare the list with == and use its
// positions to match animations.
std::vector<std::string> DepthFirstNames(const Document& d) {
    std::vector<std::string> names;
    xfile::ForEachFrame(d.frames, [&](const xfile::Frame& f, const xfile::Frame*, int) { names.push_back(f.name); });
    return names;
}

// Binary mode keeps the bytes unchanged for an exact comparison. A file that can't be opened gives
// an empty string, so it shows up as a content mismatch.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Ends in a slash, so a bare file name can be appended.
const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/examples/sample/";

struct Point {
    double x = 0, y = 0, z = 0;
    Point operator-(const Point& o) const { return {x - o.x, y - o.y, z - o.z}; }
    double Length() const { return std::sqrt(x * x + y * y + z * z); }
};

// Takes the angle from the dot product: (1,0,0) and (0,1,0) give a cosine of 0 and so 90 degrees.
// Neither vector may have zero length, as both lengths are divided by.
double AngleDegrees(const Point& a, const Point& b) {
    double c = (a.x * b.x + a.y * b.y + a.z * b.z) / (a.Length() * b.Length());
    // Rounding can push the cosine of parallel vectors just past 1, where acos would return NaN.
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / 3.14159265358979323846;
}

// A committed sample file played as the tool plays it: through the import
// channel's interpolate set, at whole frames, bones chained to their parents.
// The character file's skin gives the body's lowest point.
class Played {
public:
    explicit Played(const std::string& file) {
        velmora::xfile::ReadResult motion = velmora::xfile::ReadFile(kSample + file);
        EXPECT_TRUE(motion) << motion.error;
        tracks_ = velmora::ximport::BuildTracks(motion.value.document, 0);
        set_ = velmora::ximport::MakeSet(engine_, tracks_, file.c_str());
        velmora::xfile::ReadResult character = velmora::xfile::ReadFile(kSample + "character.x");
        EXPECT_TRUE(character) << character.error;
        // The body comes from character.x whichever motion is played, so the motion's bone names
        // must match those in the character's skin.
        body_ = character.value.document.frames.at(0).meshes.at(0);
    }
    // Poses the whole skeleton at one frame, replacing the previous pose. The single pass needs
    // each parent to come before its children in tracks_, because a child reads its parent's
    // finished world matrix.
    void At(int frame) {
        world_.assign(tracks_.size(), D3DXMATRIX());
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            const D3DXMATRIX local = set_->GetMatrixFromTime(static_cast<float>(frame), static_cast<int>(i));
            const int parent = tracks_[i].parent;
            // Row vectors are multiplied from the left, so the bone's own transform comes first
            // and its parent's second. A negative parent marks a root, whose local matrix is
            // already its world matrix.
            world_[i] = parent < 0 ? local : local * world_[static_cast<std::size_t>(parent)];
        }
    }
    Point Joint(const std::string& bone) const {
        const D3DXMATRIX& m = world_.at(Index(bone));
        // The fourth row of a row-vector matrix holds the translation, which is the world position
        // of the bone's origin.
        return {m._41, m._42, m._43};
    }
    // The lowest point of the skinned body.
    double Lowest() const {
        std::vector<Point> skinned(body_.positions.size());
        for (const auto& s : body_.skinWeights) {
            // The offset takes a vertex from the bind pose into the bone's space, and the world
            // matrix then carries it to the current pose.
            const D3DXMATRIX m = s.offset * world_.at(Index(s.boneName));
            for (std::size_t k = 0; k < s.vertexIndices.size(); ++k) {
                D3DXVECTOR3 v;
                D3DXVec3TransformCoord(&v, &body_.positions[s.vertexIndices[k]], &m);
                // A vertex can appear under several bones, so its contributions add up: weights
                // 0.25 and 0.75 on heights 0.10 and 0.02 give 0.025 + 0.015 = 0.04. The points
                // start at zero for this sum.
                Point& p = skinned[s.vertexIndices[k]];
                p.x += s.weights[k] * v.x;
                p.y += s.weights[k] * v.y;
                p.z += s.weights[k] * v.z;
            }
        }
        double lowest = 1e9;
        for (const Point& p : skinned) lowest = std::min(lowest, p.y);
        return lowest;
    }

private:
    // An unknown name records a test failure and falls back to the first track, so the test runs
    // on but can't pass.
    std::size_t Index(const std::string& bone) const {
        for (std::size_t i = 0; i < tracks_.size(); ++i)
            if (tracks_[i].name == bone) return i;
        ADD_FAILURE() << "no bone " << bone;
        return 0;
    }
    EngineInterface engine_;
    // An index into this list also selects the track in set_ and the matrix in world_.
    std::vector<dx8::MatrixTrack> tracks_;
    Zyn_DX8_MatrixInterpolateSet* set_ = nullptr;
    velmora::xfile::Mesh body_;
    // Empty until the first call of At, then one matrix per track for the frame last posed.
    std::vector<D3DXMATRIX> world_;
};

// The bend of a joint: the angle between the bone into it and the bone out of it.
double Bend(const Played& p, const std::string& from, const std::string& joint, const std::string& to) {
    // Both vectors point along the limb, so a straight joint gives 0 degrees, not 180. Joints at
    // (0,2,0), (0,1,0) and (0,1,1) give (0,-1,0) and (0,0,1), a bend of 90.
    return AngleDegrees(p.Joint(joint) - p.Joint(from), p.Joint(to) - p.Joint(joint));
}

}  // namespace

TEST(SampleCharacter, CommittedFilesAreCurrent) {
    for (const auto& f : sample::MakeAll()) {
        SCOPED_TRACE(f.fileName);
        std::string bytes;
        ASSERT_TRUE(xfile::WriteMemory(f.document, {}, bytes).ok());
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full; the hint
        // below is shown instead.
        EXPECT_TRUE(bytes == Slurp(std::string(VELMORA_SOURCE_DIR) + "/examples/sample/" + f.fileName))
            << "regenerate with velmora-sample-generate examples/sample";
    }
}

TEST(SampleCharacter, MotionsShareTheSkeleton) {
    Document character = sample::MakeCharacter();
    const std::vector<std::string> names = DepthFirstNames(character);
    EXPECT_EQ(names, sample::FrameNames());
    EXPECT_EQ(names.size(), 22u);
    for (const auto& f : sample::MakeAll()) {
        SCOPED_TRACE(f.fileName);
        EXPECT_EQ(DepthFirstNames(f.document), names);
        ASSERT_EQ(f.document.animationSets.size(), 1u);
        const auto& anims = f.document.animationSets[0].animations;
        // Fatal, because the loop below indexes names by animation position.
        ASSERT_EQ(anims.size(), names.size());
        for (std::size_t i = 0; i < anims.size(); ++i) {
            EXPECT_EQ(anims[i].frameName, names[i]);
            EXPECT_EQ(anims[i].rotationKeys.size(), anims[i].positionKeys.size());
            EXPECT_EQ(anims[i].rotationKeys.front().time, 0u);
            for (const auto& k : anims[i].rotationKeys) {
                const auto& q = k.value;
                // The squared length must be 1: each rotation key is a unit quaternion.
                EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-5);
            }
        }
    }
}

TEST(SampleCharacter, LoopingMotionsEndWhereTheyStart) {
    struct Loop {
        Document doc;
        std::uint32_t lastTick;
        bool loops;
    };
    // A frame is 192 ticks, so the last keys fall at 5760, 14400 and 9600.
    const Loop loops[] = {{sample::MakeWalk(), 30 * 192, true},
                          {sample::MakeIdle(), 75 * 192, true},
                          {sample::MakeWave(), 50 * 192, false}};
    for (const Loop& l : loops) {
        SCOPED_TRACE(l.doc.animationSets[0].name);
        EXPECT_EQ(l.doc.animationSets[0].LastKeyTime(), l.lastTick);
        for (const auto& a : l.doc.animationSets[0].animations) {
            ASSERT_TRUE(a.options);
            EXPECT_EQ(a.options->openClosed, l.loops ? 1u : 0u);
            if (!l.loops) continue;
            // Exact equality, with no tolerance, so that a loop has no jump where it wraps.
            EXPECT_EQ(a.rotationKeys.front().value, a.rotationKeys.back().value) << a.frameName;
            // The walk's root carries its travel: one cycle further forwards (-Z).
            D3DXVECTOR3 end = a.positionKeys.back().value;
            if (a.frameName == "Character" && l.doc.animationSets[0].name == "Walk") {
                // 30 frames at 25 per second last 1.2 seconds; a speed of 1 would end at z = -1.2.
                EXPECT_NEAR(end.z, -sample::kWalkSpeed * 30 / 25.0, 1e-6);
                // The travel is checked above, so z is levelled out and the comparison below still
                // covers x and y.
                end.z = a.positionKeys.front().value.z;
            }
            EXPECT_EQ(a.positionKeys.front().value, end) << a.frameName;
        }
    }
    // The walk actually moves the legs.
    const Document walkDoc = sample::MakeWalk();
    const auto& walk = walkDoc.animationSets[0].animations;
    const auto& leg = *std::find_if(walk.begin(), walk.end(), [](auto& a) { return a.frameName == "LeftUpperLeg"; });
    float swing = 0.0f;
    // For a turn about x, this component is the sine of half the angle, so 0.1 stands for about
    // 11.5 degrees.
    for (const auto& k : leg.rotationKeys) swing = std::max(swing, std::fabs(k.value.x));
    EXPECT_GT(swing, 0.1f);
}

TEST(SampleCharacter, SkinIsComplete) {
    Document character = sample::MakeCharacter();
    const xfile::Mesh& body = character.frames.at(0).meshes.at(0);
    ASSERT_TRUE(body.skinHeader);
    EXPECT_EQ(body.skinWeights.size(), 21u);
    EXPECT_EQ(body.skinHeader->bones, 21);
    EXPECT_EQ(body.skinHeader->maxWeightsPerVertex, 2);
    // Sums the weights of each vertex over all bones. A vertex that no bone claims stays at 0 and
    // fails the check for 1.
    std::vector<float> total(body.positions.size(), 0.0f);
    for (const auto& s : body.skinWeights) {
        const xfile::Frame* bone = xfile::FindFrame(character, s.boneName);
        ASSERT_NE(bone, nullptr) << s.boneName;
        for (std::size_t i = 0; i < s.vertexIndices.size(); ++i) total[s.vertexIndices[i]] += s.weights[i];
    }
    for (float t : total) EXPECT_FLOAT_EQ(t, 1.0f);
    // The offset of a bone undoes its bind position: Hips sits at 0.95.
    EXPECT_FLOAT_EQ(body.skinWeights[0].offset._42, -0.95f);
    ASSERT_TRUE(body.normals);
    EXPECT_EQ(body.normals->faces.size(), body.faces.size());
}

TEST(SampleCharacter, FixtureVariants) {
    Document renamed = sample::MakeWalk();
    ASSERT_TRUE(sample::RenameFrame(renamed, "LeftHand", "LeftPalm"));
    std::vector<std::string> names = sample::FrameNames();
    std::replace(names.begin(), names.end(), std::string("LeftHand"), std::string("LeftPalm"));
    EXPECT_EQ(DepthFirstNames(renamed), names);
    // Renaming must reach the animation as well as the frame, and leave its position in the list
    // alone.
    EXPECT_EQ(renamed.animationSets[0].animations[9].frameName, "LeftPalm");
    EXPECT_FALSE(sample::RenameFrame(renamed, "Nobody", "X"));

    Document character = sample::MakeCharacter();
    ASSERT_TRUE(sample::RemoveFrame(character, "Spine"));  // children move up
    EXPECT_EQ(DepthFirstNames(character).size(), 21u);
    EXPECT_EQ(xfile::FindFrame(character, "Hips")->children.at(0).name, "Chest");
    EXPECT_EQ(character.animationSets[0].animations.size(), 21u);
    // The removed bone's weights go too, and the header's bone count has to follow: 21 becomes 20
    // in both.
    EXPECT_EQ(character.frames[0].meshes[0].skinWeights.size(), 20u);
    EXPECT_EQ(character.frames[0].meshes[0].skinHeader->bones, 20);
    EXPECT_FALSE(sample::RemoveFrame(character, "Spine"));
}

// Looked at in a viewer, the walk is a walk: the character travels forwards
// at the walk's speed, a foot that carries the weight stays where it is on the
// ground (within a millimetre), the knees bend in the swing, and the arms
// swing with bent elbows.
TEST(SampleMotions, WalkPlantsTheSupportingFoot) {
    Played walk("walk.x");
    constexpr int kFrames = 30;
    struct Leg {
        std::string side, other;
    };
    const Leg legs[] = {{"Left", "Right"}, {"Right", "Left"}};
    for (int frame = 0; frame <= kFrames; ++frame) {
        walk.At(frame);
        EXPECT_NEAR(walk.Joint("Character").z, -sample::kWalkSpeed * frame / 25.0, 1e-5) << "frame " << frame;
    }
    for (const Leg& leg : legs) {
        SCOPED_TRACE(leg.side);
        int supporting = 0;
        double stanceKnee = 0, swingKnee = 0;
        bool wasSupporting = false;
        Point start[2];
        for (int frame = 0; frame <= kFrames; ++frame) {
            walk.At(frame);
            const std::string foot = leg.side + "Foot", toes = leg.side + "Toes";
            // Height of the other ankle above this one. At 0.08 here and 0.15 there, lift is 0.07
            // and this foot carries the weight; swapped, it is -0.07 and this leg swings.
            // Differences up to 0.01 count as neither.
            const double lift = walk.Joint(leg.other + "Foot").y - walk.Joint(foot).y;
            const double knee = Bend(walk, leg.side + "UpperLeg", leg.side + "LowerLeg", foot);
            if (lift < -0.01) swingKnee = std::max(swingKnee, knee);
            const bool carries = lift > 0.01;  // the other foot is off the ground
            if (!carries) {
                // Ends the stretch of support, so the next one is measured from its own starting
                // position.
                wasSupporting = false;
                continue;
            }
            ++supporting;
            stanceKnee = std::max(stanceKnee, knee);
            const Point now[2] = {walk.Joint(foot), walk.Joint(toes)};
            // The first frame of a stretch fixes the reference for ankle and toes. Later frames
            // are compared with it and not with the frame before, so slow sliding adds up and is
            // caught.
            if (!wasSupporting) std::copy(now, now + 2, start);
            wasSupporting = true;
            for (int k = 0; k < 2; ++k)
                EXPECT_LT((now[k] - start[k]).Length(), 0.001) << "frame " << frame << (k ? " toes" : " ankle");
        }
        EXPECT_GE(supporting, 8) << "the foot carries the weight for a good part of the cycle";
        EXPECT_GT(swingKnee, stanceKnee + 15.0) << "the knee bends most in the swing";
    }
    double lowestHand = 1e9, highestHand = -1e9;
    for (int frame = 0; frame < kFrames; ++frame) {
        walk.At(frame);
        for (const char* side : {"Left", "Right"}) {
            const std::string s = side;
            EXPECT_GT(Bend(walk, s + "UpperArm", s + "LowerArm", s + "Hand"), 15.0) << s << " elbow, frame " << frame;
        }
        lowestHand = std::min(lowestHand, static_cast<double>(walk.Joint("LeftHand").z));
        highestHand = std::max(highestHand, static_cast<double>(walk.Joint("LeftHand").z));
    }
    EXPECT_GT(highestHand - lowestHand, 0.15) << "the hand swings forwards and back";
}

// Every motion keeps the body on the ground: its lowest point is at y = 0
// within a few millimetres at every frame, neither hovering nor sinking.
TEST(SampleMotions, FeetStayOnTheGround) {
    // Each file is paired with its last frame, which the loop includes.
    const std::pair<const char*, int> motions[] = {{"walk.x", 30}, {"wave.x", 50}, {"idle.x", 75}, {"character.x", 75}};
    for (const auto& [file, frames] : motions) {
        Played motion(file);
        for (int frame = 0; frame <= frames; ++frame) {
            motion.At(frame);
            EXPECT_NEAR(motion.Lowest(), 0.0, 0.004) << file << " frame " << frame;
        }
    }
}

// The idle shows a weight shift and breathing a skeleton view makes out, and
// the feet stay where they are.
TEST(SampleMotions, IdleShiftsTheWeightAndBreathes) {
    Played idle("idle.x");
    idle.At(0);
    const Point feet[2] = {idle.Joint("LeftFoot"), idle.Joint("RightFoot")};
    // The extremes start beyond reach on the opposite side, so the first frame replaces them.
    double hipsLeft = 1e9, hipsRight = -1e9, shoulderLow = 1e9, shoulderHigh = -1e9;
    for (int frame = 0; frame <= 75; ++frame) {
        idle.At(frame);
        hipsLeft = std::min(hipsLeft, static_cast<double>(idle.Joint("Hips").x));
        hipsRight = std::max(hipsRight, static_cast<double>(idle.Joint("Hips").x));
        shoulderLow = std::min(shoulderLow, static_cast<double>(idle.Joint("LeftShoulder").y));
        shoulderHigh = std::max(shoulderHigh, static_cast<double>(idle.Joint("LeftShoulder").y));
        EXPECT_LT((idle.Joint("LeftFoot") - feet[0]).Length(), 0.01) << "frame " << frame;
        EXPECT_LT((idle.Joint("RightFoot") - feet[1]).Length(), 0.01) << "frame " << frame;
    }
    EXPECT_GT(hipsRight - hipsLeft, 0.05) << "the hips move from foot to foot";
    EXPECT_GT(shoulderHigh - shoulderLow, 0.015) << "the shoulders rise with the breath";
}

// The wave raises the right hand above the head, the elbow bent, and the
// hand goes from side to side.
TEST(SampleMotions, WaveRaisesTheHandAndWaves) {
    Played wave("wave.x");
    // The middle of the 50 frames; the side-to-side check below covers ten frames either way.
    wave.At(25);
    EXPECT_GT(wave.Joint("RightHand").y, wave.Joint("Head").y + 0.2);
    EXPECT_GT(Bend(wave, "RightUpperArm", "RightLowerArm", "RightHand"), 20.0);
    double least = 1e9, most = -1e9;
    for (int frame = 15; frame <= 35; ++frame) {
        wave.At(frame);
        // Measured from the lower arm's joint, so shifting the whole arm doesn't count as waving.
        // Offsets from -0.06 to 0.07 would span 0.13 and pass.
        const double across = wave.Joint("RightHand").x - wave.Joint("RightLowerArm").x;
        least = std::min(least, across);
        most = std::max(most, across);
    }
    EXPECT_GT(most - least, 0.1);
}
