#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "examples/sample/sample.h"
#include "host/xfile/xfile.h"

using namespace velmora;
using xfile::Document;

namespace {

std::vector<std::string> DepthFirstNames(const Document& d) {
    std::vector<std::string> names;
    xfile::ForEachFrame(d.frames, [&](const xfile::Frame& f, const xfile::Frame*, int) { names.push_back(f.name); });
    return names;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(SampleCharacter, CommittedFilesAreCurrent) {
    for (const auto& f : sample::MakeAll()) {
        SCOPED_TRACE(f.fileName);
        std::string bytes;
        ASSERT_TRUE(xfile::WriteMemory(f.document, {}, bytes).ok());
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
        ASSERT_EQ(anims.size(), names.size());
        for (std::size_t i = 0; i < anims.size(); ++i) {
            EXPECT_EQ(anims[i].frameName, names[i]);
            EXPECT_EQ(anims[i].rotationKeys.size(), anims[i].positionKeys.size());
            EXPECT_EQ(anims[i].rotationKeys.front().time, 0u);
            for (const auto& k : anims[i].rotationKeys) {
                const auto& q = k.value;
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
            EXPECT_EQ(a.rotationKeys.front().value, a.rotationKeys.back().value) << a.frameName;
            EXPECT_EQ(a.positionKeys.front().value, a.positionKeys.back().value) << a.frameName;
        }
    }
    // The walk actually moves the legs.
    const Document walkDoc = sample::MakeWalk();
    const auto& walk = walkDoc.animationSets[0].animations;
    const auto& leg = *std::find_if(walk.begin(), walk.end(), [](auto& a) { return a.frameName == "LeftUpperLeg"; });
    EXPECT_GT(std::fabs(leg.rotationKeys[4].value.x), 0.1f);
}

TEST(SampleCharacter, SkinIsComplete) {
    Document character = sample::MakeCharacter();
    const xfile::Mesh& body = character.frames.at(0).meshes.at(0);
    ASSERT_TRUE(body.skinHeader);
    EXPECT_EQ(body.skinWeights.size(), 21u);
    EXPECT_EQ(body.skinHeader->bones, 21);
    EXPECT_EQ(body.skinHeader->maxWeightsPerVertex, 2);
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
    EXPECT_EQ(renamed.animationSets[0].animations[9].frameName, "LeftPalm");
    EXPECT_FALSE(sample::RenameFrame(renamed, "Nobody", "X"));

    Document character = sample::MakeCharacter();
    ASSERT_TRUE(sample::RemoveFrame(character, "Spine"));  // children move up
    EXPECT_EQ(DepthFirstNames(character).size(), 21u);
    EXPECT_EQ(xfile::FindFrame(character, "Hips")->children.at(0).name, "Chest");
    EXPECT_EQ(character.animationSets[0].animations.size(), 21u);
    EXPECT_EQ(character.frames[0].meshes[0].skinWeights.size(), 20u);
    EXPECT_EQ(character.frames[0].meshes[0].skinHeader->bones, 20);
    EXPECT_FALSE(sample::RemoveFrame(character, "Spine"));
}
