#include "host/ximport/import_channel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "examples/sample/sample.h"
#include "host/xfile/xfile.h"
#include "host/ximport/onto.h"
#include "host/ximport/source.h"
#include "tests/shared_xfiles.h"

namespace xf = velmora::xfile;

namespace {

D3DXMATRIX Translation(float x, float y, float z) {
    D3DXMATRIX m;
    D3DXMatrixTranslation(&m, x, y, z);
    return m;
}

// Children are taken by value and moved in, so a whole tree can be written as one nested
// expression.
xf::Frame MakeFrame(const std::string& name, D3DXMATRIX transform, std::vector<xf::Frame> children = {}) {
    xf::Frame f;
    f.name = name;
    f.transform = transform;
    f.children = std::move(children);
    return f;
}

// root -> (a -> b), c ; plus an unnamed leaf under c.
xf::Document Skeleton() {
    xf::Document doc;
    // Walked depth first, this gives root 0, a 1, b 2, c 3 and the unnamed frame 4. Tests use
    // these numbers as matrix indices, so adding or reordering a frame here shifts what they look
    // at.
    doc.frames.push_back(MakeFrame("root", Translation(0, 0, 0),
                                   {MakeFrame("a", Translation(1, 0, 0), {MakeFrame("b", Translation(0, 1, 0))}),
                                    MakeFrame("c", Translation(0, 0, 1), {MakeFrame("", Translation(0, 0, 2))})}));
    return doc;
}

// The keys are identity rotations (w is the last argument), so only their times matter to the
// tests that use them.
xf::Animation RotationAnim(const std::string& frame, std::vector<std::uint32_t> times) {
    xf::Animation a;
    a.frameName = frame;
    for (auto t : times) a.rotationKeys.push_back({t, D3DXQUATERNION(0, 0, 0, 1)});
    return a;
}

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Only messages of level Error are kept, which lets a test count failures without notices
        // or warnings in the way.
        engine.SetMessageSink([this](MessageLevel level, const std::string& text) {
            if (level == MessageLevel::Error) errors.push_back(text);
        });
        // The importer is itself a channel of the engine and is included in the engine's channel
        // count, so a test that looks for leftovers expects 1 and not 0.
        importer = static_cast<Zyn_XFileImportChannel*>(engine.CreateChannelOfType(dx8::kXFileImportType, 0, 0));
        ASSERT_NE(importer, nullptr);
    }
    // The cast is unchecked: i must be a position that holds a matrix interpolate set, such as 2
    // after an import with frames.
    Zyn_DX8_MatrixInterpolateSet* SetAt(Orn_ChannelGroup& g, int i) {
        return static_cast<Zyn_DX8_MatrixInterpolateSet*>(g.GetChannel(i));
    }
    EngineInterface engine;
    Zyn_XFileImportChannel* importer = nullptr;
    std::vector<std::string> errors;
};

TEST_F(ImportTest, HierarchyGivesCharacterObjectDataAndOneSetPerAnimationSet) {
    xf::Document doc = Skeleton();
    // The engine counts 4800 ticks per second, so file times are scaled by 4800 / 2400 = 2.
    doc.ticksPerSecond = 2400;
    xf::AnimationSet walk;
    walk.name = "Walk";
    // The last key, at time 20, has to arrive as tick 40.
    walk.animations.push_back(RotationAnim("a", {0, 10, 20}));
    xf::Animation matrixAnim;
    matrixAnim.frameName = "c";
    D3DXMATRIX m;
    D3DXMatrixScaling(&m, 2, 2, 2);
    // The matrix now holds a scale of 2 and an x offset of 5, two parts the importer has to
    // separate again.
    m._41 = 5;
    matrixAnim.matrixKeys.push_back({30, m});
    walk.animations.push_back(matrixAnim);
    xf::AnimationSet wave;
    wave.name = "Wave";
    // Time 1200 becomes tick 2400. Frame b is animated only in this set and frame a only in the
    // other, which is how the checks tell the two sets apart.
    wave.animations.push_back(RotationAnim("b", {0, 1200}));
    doc.animationSets = {walk, wave};

    Orn_ChannelGroup group;
    ASSERT_NE(importer->ImportDocument(doc, "skeleton.x", &group), 0) << importer->GetLastError();
    // Three channels for the hierarchy plus one for each of the two animation sets.
    ASSERT_EQ(group.GetChannelCount(), 5);
    const GUID expected[] = {dx8::kSkinnedCharacterType, dx8::kObjectDataChannelType, dx8::kMatrixInterpolateSetType,
                             dx8::kMatrixInterpolateSetType, dx8::kMatrixInterpolateSetType};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(group.GetChannel(i)->GetChannelType()->typeGUID, expected[i]) << i;

    Orn_Channel* character = group.GetChannel(0);
    EXPECT_EQ(character->GetChild(0), group.GetChannel(1));
    EXPECT_EQ(character->GetChild(1), group.GetChannel(2));

    // Depth-first pre-order; the unnamed frame has a null name.
    Zyn_DX8_MatrixInterpolateSet* set = SetAt(group, 2);
    ASSERT_EQ(set->GetMatrixCount(), 5);
    const char* names[] = {"root", "a", "b", "c", nullptr};
    const int parents[] = {-1, 0, 1, 0, 3};
    for (int i = 0; i < 5; ++i) {
        if (names[i]) {
            EXPECT_STREQ(set->GetMatrixName(i), names[i]) << i;
        } else {
            EXPECT_EQ(set->GetMatrixName(i), nullptr);
        }
        EXPECT_EQ(set->GetTracks()[static_cast<std::size_t>(i)].parent, parents[i]) << i;
    }
    // 2400 ticks per second in the file: times double.
    EXPECT_EQ(set->GetHighestFrameOfQueternion(1), 40u);
    // Matrix keys become scale, rotation and translation keys.
    const dx8::MatrixTrack& c = set->GetTracks()[3];
    ASSERT_EQ(c.scaleKeys.size(), 1u);
    EXPECT_EQ(c.scaleKeys[0].tick, 60u);
    EXPECT_NEAR(c.scaleKeys[0].value.x, 2.0f, 1e-6);
    EXPECT_NEAR(c.translationKeys[0].value.x, 5.0f, 1e-6);
    EXPECT_EQ(c.rotationKeys.size(), 1u);

    // The character's set and the first animation set's carry the same keys;
    // the second set carries its own.
    EXPECT_EQ(SetAt(group, 3)->GetTracks(), set->GetTracks());
    EXPECT_EQ(SetAt(group, 4)->GetHighestFrameOfQueternion(2), 2400u);
    // Wave has no keys for frame a, and a track without rotation keys reports 0.
    EXPECT_EQ(SetAt(group, 4)->GetHighestFrameOfQueternion(1), 0u);

    const auto& data = static_cast<Zyn_DX8_ObjectDataChannel*>(group.GetChannel(1))->GetData();
    // The object data lists the frames in the same order as the matrices, so index 2 is b in both
    // and its parent index 1 is a.
    ASSERT_EQ(data.frames.size(), 5u);
    EXPECT_EQ(data.frames[2].name, "b");
    EXPECT_EQ(data.frames[2].parent, 1);
}

// Matrix i must mean the same frame in files that share a skeleton, whatever their animations are,
// because motions are matched to a character by index.
TEST_F(ImportTest, SameHierarchyGivesSameMatrixOrder) {
    xf::Document one = Skeleton(), two = Skeleton();
    // The first document has no animation set at all and still gets a matrix set at position 2.
    two.animationSets.push_back({"Other", {RotationAnim("c", {0, 4800})}});
    Orn_ChannelGroup g1, g2;
    ASSERT_NE(importer->ImportDocument(one, "one.x", &g1), 0);
    ASSERT_NE(importer->ImportDocument(two, "two.x", &g2), 0);
    auto* s1 = SetAt(g1, 2);
    auto* s2 = SetAt(g2, 2);
    ASSERT_EQ(s1->GetMatrixCount(), s2->GetMatrixCount());
    for (int i = 0; i < s1->GetMatrixCount(); ++i) {
        const char* a = s1->GetMatrixName(i);
        const char* b = s2->GetMatrixName(i);
        // Null names are compared first: an unnamed frame must be unnamed in both sets, and the
        // string comparison needs two real strings.
        EXPECT_EQ(a == nullptr, b == nullptr);
        if (a && b) {
            EXPECT_STREQ(a, b);
        }
    }
}

TEST_F(ImportTest, AnimationsWithoutFramesGiveOneMatrixPerAnimatedFrame) {
    xf::Document doc;
    // Frame x appears twice but gets one matrix, and order of first appearance gives x 0 and y 1.
    // If the later animation took over, the highest tick of x would be 5 instead of 100.
    doc.animationSets.push_back(
        {"Loose", {RotationAnim("x", {0, 100}), RotationAnim("y", {0}), RotationAnim("x", {5})}});
    Orn_ChannelGroup group;
    ASSERT_NE(importer->ImportDocument(doc, "loose.x", &group), 0);
    // Without frames there is no character and no object data, so the set sits at position 0.
    ASSERT_EQ(group.GetChannelCount(), 1);
    auto* set = SetAt(group, 0);
    ASSERT_EQ(set->GetMatrixCount(), 2);
    EXPECT_STREQ(set->GetMatrixName(0), "x");
    EXPECT_STREQ(set->GetMatrixName(1), "y");
    // A second Animation of a frame does not replace the keys it already has.
    EXPECT_EQ(set->GetHighestFrameOfQueternion(0), 100u);
}

// "FILE#NAME" picks the animation set the character's interpolate set plays
// (without frames: the set that comes first); the file's time and name stay
// those of FILE.
TEST_F(ImportTest, HashNameChoosesTheAnimationSet) {
    const std::string dir = ::testing::TempDir() + "velmora-choice-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    xf::Document doc = Skeleton();
    doc.animationSets.push_back({"Walk", {RotationAnim("a", {0, 4800})}});
    doc.animationSets.push_back({"Wave", {RotationAnim("b", {0, 9600})}});
    const std::string framed = dir + "/framed.x", loose = dir + "/loose.x";
    ASSERT_TRUE(xf::WriteFile(doc, framed));
    doc.frames.clear();
    ASSERT_TRUE(xf::WriteFile(doc, loose));
    Orn_ChannelGroup first, chosen, looseChosen;
    ASSERT_NE(importer->ImportFile(framed.c_str(), &first), 0);
    ASSERT_NE(importer->ImportFile((framed + "#Wave").c_str(), &chosen), 0);
    ASSERT_EQ(chosen.GetChannelCount(), 5);
    EXPECT_STREQ(chosen.GetChannel(2)->GetChannelName(), "Wave");
    EXPECT_EQ(SetAt(chosen, 2)->GetTracks(), SetAt(first, 4)->GetTracks());
    ASSERT_NE(importer->ImportFile((loose + "#Wave").c_str(), &looseChosen), 0);
    ASSERT_EQ(looseChosen.GetChannelCount(), 2);
    EXPECT_STREQ(looseChosen.GetChannel(0)->GetChannelName(), "Wave");
    EXPECT_STREQ(looseChosen.GetChannel(1)->GetChannelName(), "Walk");
    Orn_ChannelGroup none;
    EXPECT_EQ(importer->ImportFile((framed + "#Run").c_str(), &none), 0);
    EXPECT_EQ(std::string(importer->GetLastError()),
              framed + ": no animation named 'Run'; the file holds 'Walk', 'Wave'");
    EXPECT_EQ(importer->ImportFile((dir + "/gone.x#Walk").c_str(), &none), 0);
    EXPECT_EQ(std::string(importer->GetLastError()), dir + "/gone.x: cannot open the file: No such file or directory");
    EXPECT_EQ(none.GetChannelCount(), 0);
    std::filesystem::remove_all(dir);
}

// How a path text splits into the file and the animation it chooses, by the
// files that exist when it is split; Text() gives the text back.
TEST(MotionSource, SplitsByTheFilesThatExist) {
    namespace fs = std::filesystem;
    const std::string dir = ::testing::TempDir() + "velmora-source-" + std::to_string(::getpid());
    fs::create_directories(dir + "/sub");
    for (const char* name : {"a", "both", "both#x", "hash#1", "sub/plain"}) {
        std::ofstream(dir + "/" + name) << "x";
    }
    using velmora::ximport::MotionSource;
    const struct Case {
        std::string text;
        MotionSource expected;
    } cases[] = {
        {"/a", {"/a", "", false}},                  // no '#'
        {"/a#Walk", {"/a", "Walk", true}},          // the prefix names a file
        {"/a#", {"/a", "", true}},                  // chosen, with an empty name
        {"/a#x#y", {"/a", "x#y", true}},            // the first '#' that works; the rest is the name
        {"/hash#1", {"/hash#1", "", false}},        // the whole text is a file
        {"/hash#1#Run", {"/hash#1", "Run", true}},  // a file whose name holds a '#'
        {"/both#x", {"/both#x", "", false}},        // the whole text before any prefix
        {"/both#x#y", {"/both", "x#y", true}},      // the first prefix before a longer one
        {"/gone.x#Walk", {"/gone.x", "Walk", true}},       // no file: the last '#'
        {"/gone#x#Walk", {"/gone#x", "Walk", true}},
        {"/gone#sub/plain", {"/gone#sub/plain", "", false}},  // a '/' after the last '#'
        {"/sub/plain#sub/x", {"/sub/plain", "sub/x", true}},  // ... unless a prefix names a file
    };
    for (const Case& c : cases) {
        MotionSource expected = c.expected;
        expected.file = dir + expected.file;
        const MotionSource got = MotionSource::Parse(dir + c.text);
        EXPECT_EQ(got.file, expected.file) << c.text;
        EXPECT_EQ(got.animation, expected.animation) << c.text;
        EXPECT_EQ(got.chosen, expected.chosen) << c.text;
        EXPECT_EQ(got.Text(), dir + c.text) << c.text;
    }
    // Texts without a directory.
    EXPECT_EQ(MotionSource::Parse("#Walk"), (MotionSource{"#Walk", "", false}));
    EXPECT_EQ(MotionSource::Parse(""), (MotionSource{"", "", false}));
    EXPECT_EQ(MotionSource::Parse("nowhere-" + std::to_string(::getpid()) + ".x#Run").animation, "Run");
    fs::remove_all(dir);
}

// One import splits its text once: the file "a#b" going away half-way (here
// when the pose notice is shown, between reading the file and choosing its
// animation) does not make the rest of the import read "a" and look for an
// animation "b" in it.
TEST_F(ImportTest, OneImportSplitsItsPathOnce) {
    namespace fs = std::filesystem;
    const std::string dir = ::testing::TempDir() + "velmora-split-once-" + std::to_string(::getpid());
    fs::create_directories(dir);
    const std::string plain = dir + "/a", hashed = dir + "/a#b";
    xf::Document pose = velmora::sample::MakeCharacter();
    pose.animationSets.clear();  // a skeleton alone: its pose is the motion
    ASSERT_TRUE(xf::WriteFile(pose, plain));
    ASSERT_TRUE(xf::WriteFile(pose, hashed));
    Orn_ChannelGroup character;
    ASSERT_NE(importer->ImportFile(plain.c_str(), &character), 0) << importer->GetLastError();
    velmora::ximport::RetargetTarget onto{SetAt(character, 2)->GetTracks(), ""};

    std::vector<std::string> notices;
    engine.SetMessageSink([&](MessageLevel level, const std::string& text) {
        if (level == MessageLevel::Error) errors.push_back(text);
        if (level != MessageLevel::Notice) return;
        notices.push_back(text);
        fs::remove(hashed);
    });
    Orn_ChannelGroup group;
    EXPECT_NE(importer->ImportFileOnto(hashed.c_str(), onto, &group), 0) << importer->GetLastError();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], hashed + ": " + velmora::ximport::kPoseNotice);
    EXPECT_EQ(group.GetChannelCount(), 1);
    EXPECT_TRUE(errors.empty()) << errors[0];
    fs::remove_all(dir);
}

TEST_F(ImportTest, FailuresLeaveTheGroupUnchangedAndSayWhy) {
    Orn_ChannelGroup group;
    // This document has neither frames nor animation sets, so there is nothing to import.
    EXPECT_EQ(importer->ImportDocument(xf::Document{}, "empty.x", &group), 0);
    EXPECT_EQ(group.GetChannelCount(), 0);
    EXPECT_NE(std::string(importer->GetLastError()).find("empty.x"), std::string::npos);

    EXPECT_EQ(importer->ImportFile("/nonexistent/walk.x", &group), 0);
    EXPECT_EQ(group.GetChannelCount(), 0);
    EXPECT_NE(std::string(importer->GetLastError()).find("/nonexistent/walk.x"), std::string::npos);
    // A null group is reported as a failure like the others, and the count below expects exactly
    // one error message from each of the three calls.
    EXPECT_EQ(importer->ImportDocument(Skeleton(), "x.x", nullptr), 0);
    EXPECT_EQ(errors.size(), 3u);
    // Nothing the failed imports made is left with the engine.
    EXPECT_EQ(engine.GetChannelCount(), 1u);
}

TEST(ImportTicks, ConvertsToFortyEightHundredthsRounded) {
    // The result is time * 4800 / tps rounded to nearest, with halves going up: 1 at 9600 is 0.5
    // and gives 1, while 1 at 19200 is 0.25 and gives 0. A rate of 0 leaves the time as it is, and
    // a result too large for 32 bits stops at 0xFFFFFFFF instead of wrapping.
    struct Case {
        std::uint32_t time, tps, expected;
    } cases[] = {
        {0, 30, 0},    {1, 30, 160},  {30, 30, 4800},
        {1, 4800, 1},  {7, 0, 7},     {1, 9600, 1},
        {1, 19200, 0}, {3, 19200, 1}, {0xFFFFFFFFu, 1, 0xFFFFFFFFu},
    };
    for (const auto& c : cases)
        EXPECT_EQ(velmora::ximport::ConvertTicks(c.time, c.tps), c.expected) << c.time << " at " << c.tps;
}

}  // namespace

namespace {

const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/examples/sample/";

std::vector<std::string> MatrixNames(Zyn_DX8_MatrixInterpolateSet* set) {
    std::vector<std::string> names;
    for (int i = 0; i < set->GetMatrixCount(); ++i) {
        // A std::string must not be built from a null pointer, so an unnamed frame gets a marker
        // that still takes part in the comparison.
        const char* n = set->GetMatrixName(i);
        names.push_back(n ? n : "<null>");
    }
    return names;
}

TEST_F(ImportTest, SampleMotionsShareTheCharactersSkeleton) {
    Orn_ChannelGroup character;
    ASSERT_NE(importer->ImportFile((kSample + "character.x").c_str(), &character), 0) << importer->GetLastError();
    ASSERT_GE(character.GetChannelCount(), 3);
    auto* reference = SetAt(character, 2);
    EXPECT_GE(reference->GetMatrixCount(), 18);
    const auto& data = static_cast<Zyn_DX8_ObjectDataChannel*>(character.GetChannel(1))->GetData();
    ASSERT_FALSE(data.meshes.empty());
    EXPECT_FALSE(data.meshes[0].skinWeights.empty());
    // A skin weight has to be tied to a frame of the file; the bone name in the message shows
    // which one was not.
    for (const auto& w : data.meshes[0].skinWeights) EXPECT_GE(w.frameIndex, 0) << w.boneName;

    for (const char* motion : {"walk.x", "wave.x", "idle.x"}) {
        Orn_ChannelGroup group;
        ASSERT_NE(importer->ImportFile((kSample + motion).c_str(), &group), 0) << importer->GetLastError();
        ASSERT_GE(group.GetChannelCount(), 3) << motion;
        auto* set = SetAt(group, 2);
        EXPECT_EQ(MatrixNames(set), MatrixNames(reference)) << motion;
        // The maximum over the whole set is used because a single frame may have no rotation keys
        // and report 0.
        std::uint32_t highest = 0;
        for (int i = 0; i < set->GetMatrixCount(); ++i)
            highest = std::max(highest, set->GetHighestFrameOfQueternion(i));
        EXPECT_GT(highest, 0u) << motion;
    }
}

// Every third-party file that reads imports; the malformed ones fail with a message.
TEST_F(ImportTest, SharedFiles) {
    SKIP_WITHOUT_SHARED_XFILES();
    const std::string dir = VELMORA_SHARED_XFILES;
    // Three channels are what a file with frames and no animation set gives; the expected 4 allows
    // for one animation set more.
    struct Case {
        const char* file;
        bool ok;
        int channels;  // expected group size when ok
    } cases[] = {
        {"test_cube_text.x", true, 3},
        {"test_cube_binary.x", true, 3},
        {"test_cube_compressed.x", true, 3},
        {"kwxport_test_cubewithvcolors.x", true, 3},
        {"test.x", true, 3},
        {"anim_test.x", true, 4},
        {"fromtruespace_bin32.x", true, 3},
        {"malformed_skinweights_oob.x", false, 0},
        {"OV_GetNextToken", false, 0},
    };
    for (const auto& c : cases) {
        // A fresh group per file keeps the counts from adding up and makes "unchanged" mean empty
        // for the failing ones.
        Orn_ChannelGroup group;
        int ok = importer->ImportFile((dir + "/" + c.file).c_str(), &group);
        EXPECT_EQ(ok != 0, c.ok) << c.file << ": " << importer->GetLastError();
        if (c.ok) {
            EXPECT_EQ(group.GetChannelCount(), c.channels) << c.file;
        } else {
            EXPECT_EQ(group.GetChannelCount(), 0) << c.file;
            EXPECT_NE(std::string(importer->GetLastError()).find(c.file), std::string::npos)
                << importer->GetLastError();
        }
    }
}

}  // namespace

// Exporters write a bind-pose animation set: the first key of every track is
// the frame's own transform. Frame 0 of such a set gives back every frame's
// matrix, and the quaternion the set records is that matrix's rotation.
static void ExpectBindPose(EngineInterface& engine, const xf::Document& doc) {
    // The same tracks build the set and supply the expected matrices, so index i refers to one
    // frame in both.
    std::vector<dx8::MatrixTrack> tracks = velmora::ximport::BuildTracks(doc, 0);
    Zyn_DX8_MatrixInterpolateSet* set = velmora::ximport::MakeSet(engine, tracks, "bind");
    ASSERT_NE(set, nullptr);
    for (int i = 0; i < set->GetMatrixCount(); ++i) {
        const D3DXMATRIX& frame = tracks[static_cast<std::size_t>(i)].rest;
        // This call must come before the quaternion is read, since evaluating the matrix is what
        // records it.
        const D3DXMATRIX got = set->GetMatrixFromTime(0, i);
        D3DXMATRIX fromQuaternion;
        const D3DXQUATERNION q = set->GetCurrentSlerpQuaterion(i);
        D3DXMatrixRotationQuaternion(&fromQuaternion, &q);
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) {
                // The margin covers the six decimals of the text files: with 0.707107 for both
                // parts, 2 * 0.707107 * 0.707107 is about 1.0000006 where the frame has 1.
                EXPECT_NEAR(got.m[r][c], frame.m[r][c], 2e-6)
                    << tracks[static_cast<std::size_t>(i)].name << " " << r << c;
                // A quaternion carries no translation, so only the upper 3x3 part can be compared.
                if (r < 3 && c < 3) {
                    EXPECT_NEAR(fromQuaternion.m[r][c], frame.m[r][c], 2e-6) << "quaternion " << r << c;
                }
            }
    }
    // The set was made directly in the engine and belongs to no group, so it is destroyed here
    // before the next document adds another.
    engine.DestroyChannel(set);
}

TEST_F(ImportTest, BindPoseSetReproducesEveryFrameMatrix) {
    // One frame turned +90 degrees about x; the same pose as a rotation key
    // (w, x, y, z as exporters write it) and as a matrix key.
    const std::string frame =
        "xof 0303txt 0032\n"
        "Frame Bone { FrameTransformMatrix { 1,0,0,0, 0,0,1,0, 0,-1,0,0, 0,0,0,1;; } }\n";
    const std::string files[] = {
        frame +
            "AnimationSet Bind { Animation { {Bone} AnimationKey { 0; 1; 0;4;0.707107,-0.707107,0.000000,0.000000;;; } "
            "} }\n",
        frame +
            "AnimationSet Bind { Animation { {Bone} AnimationKey { 4; 1; 0;16;1,0,0,0,0,0,1,0,0,-1,0,0,0,0,0,1;;; } } "
            "}\n",
    };
    for (const std::string& text : files) {
        xf::ReadResult r = xf::ReadMemory(text, "bind.x");
        ASSERT_TRUE(r) << r.error;
        ExpectBindPose(engine, r.value.document);
    }
    // The sample's motions posed at a key and written as a bind pose: what the
    // writer stores, the reader gives back as the same pose.
    for (const xf::Document& motion : {velmora::sample::MakeWave(), velmora::sample::MakeWalk()}) {
        std::string bytes;
        ASSERT_TRUE(xf::WriteMemory(velmora::sample::PoseAsBind(motion, 3), {}, bytes));
        xf::ReadResult r = xf::ReadMemory(bytes, "posed.x");
        ASSERT_TRUE(r) << r.error;
        ExpectBindPose(engine, r.value.document);
    }
}
