// The skinned character: child links, skeleton evaluation and CPU skinning
// of a hand-made three-bone chain.
#include <gtest/gtest.h>

#include "dx8_test_util.h"

using namespace dx8test;

namespace {

// Another interpolate set type deriving from the base, as the blender does:
// it answers every matrix with a translation of its own.
class DerivedSet : public Zyn_DX8_MatrixInterpolateSet {
public:
    DerivedSet() {
        ChannelType record = *GetChannelType();
        record.typeGUID = velmora::MakeGuid("0A1B2C3D-0000-4000-8000-000000000001");
        record.baseTypeGUID = dx8::kMatrixInterpolateSetType;
        SetChannelInterfaceType(&record);
        for (int i = 0; i < 3; ++i) CreateMotionFrame(nullptr, i - 1, D3DXMATRIX());
    }
    D3DXMATRIX GetMatrix(int i) override {
        ++reads;
        return Translation(0, 0, static_cast<float>(i + 1));
    }
    int reads = 0;
};

// Three frames along x, one unit apart at rest; one mesh of three vertices.
// Vertex 0 belongs to bone 2, vertex 1 half to bone 0 and half to bone 2,
// vertex 2 to nobody.
class SkinnedCharacterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dx8::ObjectData data;
        data.frames = {{"Root", -1, D3DXMATRIX()},
                       {"Upper", 0, Translation(1, 0, 0)},
                       {"Lower", 1, Translation(1, 0, 0)}};
        dx8::Mesh mesh;
        mesh.name = "Body";
        mesh.frameIndex = 0;
        mesh.positions = {{2, 0, 0}, {1.5f, 0, 0}, {0, 1, 3}};
        mesh.faces = {{0, 1, 2}};
        dx8::SkinWeights root{"Root", 0, {1}, {0.5f}, D3DXMATRIX()};
        dx8::SkinWeights lower{"Lower", -1, {0, 1, 99}, {1.0f, 0.5f, 1.0f}, Translation(-2, 0, 0)};  // found by name
        mesh.skinWeights = {root, lower};
        data.meshes = {mesh};
        objectData.SetData(data);
        ASSERT_TRUE(character.SetChild(&objectData, -1, -1));
    }

    std::vector<D3DXVECTOR3> Origins() {
        std::vector<D3DXVECTOR3> out;
        for (const D3DXMATRIX& m : character.GetWorldMatrices()) out.push_back(Origin(m));
        return out;
    }

    EngineInterface engine;
    Zyn_DX8_SkinnedCharacter character;
    Zyn_DX8_ObjectDataChannel objectData;
};

TEST_F(SkinnedCharacterTest, DeclaresTwoFixedLinks) {
    const ChildCreation* data = character.GetChildCreateType(0);
    const ChildCreation* set = character.GetChildCreateType(1);
    ASSERT_NE(data, nullptr);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(data->childPosition, 0);
    EXPECT_EQ(data->channelType.typeGUID, dx8::kObjectDataChannelType);
    EXPECT_EQ(set->childPosition, 1);
    EXPECT_EQ(set->channelType.typeGUID, dx8::kMatrixInterpolateSetType);

    Zyn_DX8_ValueChannel value;
    EXPECT_FALSE(character.SetChild(&value, 1, -1));  // not an interpolate set
    DerivedSet derived;
    EXPECT_TRUE(character.SetChild(&derived, -1, -1));  // the second child goes to link 1
    EXPECT_EQ(character.GetObjectData(), &objectData);
    EXPECT_EQ(character.GetInterpolateSet(), &derived);
    EXPECT_EQ(character.GetChildFromLinkPosition(1, 0), &derived);
}

TEST_F(SkinnedCharacterTest, EvaluatesTheChainFromTheLinkedSet) {
    // Without an interpolate set the frames' own matrices pose the chain.
    ASSERT_TRUE(character.Evaluate());
    auto rest = Origins();
    ASSERT_EQ(rest.size(), 3u);
    ExpectNear(rest[1], {1, 0, 0});
    ExpectNear(rest[2], {2, 0, 0});

    // Root turns 90 degrees about z, the upper bone turns 90 and sits 2 out;
    // the set has no matrix 2, so the lower bone keeps its rest matrix.
    Zyn_DX8_MatrixInterpolateSet set;
    set.CreateMotionFrame("Root", -1, RotationZ(kPi / 2));
    set.CreateMotionFrame("Upper", 0, RotationZ(kPi / 2) * Translation(2, 0, 0));
    ASSERT_TRUE(character.SetChild(&set, -1, -1));
    ASSERT_TRUE(character.Evaluate());
    auto posed = Origins();
    ExpectNear(posed[0], {0, 0, 0});
    ExpectNear(posed[1], {0, 2, 0});
    ExpectNear(posed[2], {-1, 2, 0});

    // Skinning matrices are offset * world for bones; skinned vertices follow.
    const auto& skin = character.GetSkinningMatrices();
    // Lower bone: (0,0,0) * offset = (-2,0,0), * rest (1,0,0) = (-1,0,0),
    // * upper = (2,-1,0), * root = (1,2,0).
    ExpectNear(Origin(skin[2]), {1, 2, 0});
    ExpectNear(Origin(skin[1]), {0, 2, 0});  // no skin weights: the world matrix
    std::vector<D3DXVECTOR3> vertices;
    ASSERT_TRUE(character.SkinVertices(0, vertices));
    ASSERT_EQ(vertices.size(), 3u);
    ExpectNear(vertices[0], {-1, 2, 0});          // at the lower bone's origin
    ExpectNear(vertices[1], {-0.25f, 1.75f, 0});  // (0, 1.5, 0) and (-0.5, 2, 0) averaged
    ExpectNear(vertices[2], {-1, 0, 3});          // no weight: the mesh frame (the root) turns it about z
    EXPECT_FALSE(character.SkinVertices(1, vertices));

    // Whatever is linked at child 1 drives the skeleton.
    DerivedSet derived;
    ASSERT_TRUE(character.SetChild(&derived, 1, -1));
    ASSERT_TRUE(character.Evaluate());
    auto driven = Origins();
    ExpectNear(driven[2], {0, 0, 6});
    // Each bone read once; the local matrices are what it answered.
    EXPECT_EQ(derived.reads, 3);
    ASSERT_EQ(character.GetLocalMatrices().size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(character.GetLocalMatrices()[static_cast<std::size_t>(i)], derived.GetMatrix(i)) << i;
}

TEST_F(SkinnedCharacterTest, WithoutObjectDataNothingIsEvaluated) {
    Zyn_DX8_SkinnedCharacter empty;
    EXPECT_FALSE(empty.Evaluate());
    EXPECT_TRUE(empty.GetWorldMatrices().empty());
    std::vector<D3DXVECTOR3> vertices;
    EXPECT_FALSE(empty.SkinVertices(0, vertices));
    // Before the first Evaluate the matrices do not fit the frames.
    EXPECT_FALSE(character.SkinVertices(0, vertices));
}

// The one lookup the character and the writers share: the frame index wins
// when it names a frame, else the first frame of that exact name.
TEST(BoneFrameTest, FindsTheFrameOfSkinWeights) {
    dx8::ObjectData data;
    data.frames = {{"Root", -1, D3DXMATRIX()},
                   {"Arm", 0, D3DXMATRIX()},
                   {"Arm", 0, D3DXMATRIX()},
                   {"", 0, D3DXMATRIX()}};
    const struct {
        const char* boneName;
        int frameIndex;
        int frame;
    } cases[] = {
        {"Root", 1, 1},   // the index names a frame: the name is not read
        {"Arm", -1, 1},   // by name, the first of two
        {"Arm", 4, 1},    // an index past the frames falls back to the name
        {"Arm", -7, 1},   // so does any negative index
        {"arm", -1, -1},  // case counts
        {"Leg", -1, -1},  // no such frame
        {"", -1, -1},     // an empty name names no frame, not the unnamed one
        {"", 3, 3},       // the unnamed frame by its index
    };
    for (const auto& c : cases) {
        const dx8::SkinWeights skin{c.boneName, c.frameIndex, {}, {}, D3DXMATRIX()};
        EXPECT_EQ(dx8::BoneFrame(data, skin), c.frame) << '"' << c.boneName << "\" index " << c.frameIndex;
    }
    EXPECT_EQ(dx8::BoneFrame(dx8::ObjectData(), dx8::SkinWeights{"Root", 0, {}, {}, D3DXMATRIX()}), -1);
}

}  // namespace
