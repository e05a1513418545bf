// Differential test: our reader against assimp's X importer, on the shared
// third-party files and on the bundled sample files.
//
// What assimp does differently, and how it is undone here:
// - Several top-level frames get an added root node "$dummy_root"; a single
//   top-level frame becomes the root itself.
// - Column vectors: node matrices are the transpose of the file's.
// - It also turns the left-handed file into a right-handed scene by
//   mirroring Z: positions get -z, matrices S*M*S with S = diag(1, 1, -1).
// - Its rotation keys are rotations of column vectors, mirrored like the
//   matrices: (w, x, y, z) becomes (w, -x, -y, z). Undoing the mirror gives
//   our rotation key, which is in the convention of our row-vector matrices.
// - Meshes are split by material and every face corner becomes its own
//   vertex, so per frame we compare the number of faces and the number of
//   face corners (our vertex references) with assimp's faces and vertices.
// The malformed shared files are left out: assimp 5.2.5 crashes on one.
#include <gtest/gtest.h>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "examples/sample/sample.h"
#include "host/xfile/xfile.h"
#include "tests/host/xfile/support.h"

using namespace velmora::xfile;
using namespace xfile_test;

namespace {

constexpr double kTolerance = 1e-5;

struct NodeInfo {
    std::string parent;
    std::size_t faces = 0, corners = 0;
    std::set<std::string> bones;
    const aiNode* node = nullptr;
};

void CollectAssimp(const aiScene* scene, const aiNode* node, const std::string& parent,
                   std::vector<std::pair<std::string, NodeInfo>>& out) {
    NodeInfo info;
    info.parent = parent;
    info.node = node;
    for (unsigned i = 0; i < node->mNumMeshes; ++i) {
        const aiMesh* m = scene->mMeshes[node->mMeshes[i]];
        info.faces += m->mNumFaces;
        info.corners += m->mNumVertices;
        for (unsigned b = 0; b < m->mNumBones; ++b) info.bones.insert(m->mBones[b]->mName.C_Str());
    }
    out.emplace_back(node->mName.C_Str(), info);
    for (unsigned i = 0; i < node->mNumChildren; ++i)
        CollectAssimp(scene, node->mChildren[i], node->mName.C_Str(), out);
}

// An assimp matrix in our convention: transposed, Z mirrored back.
D3DXMATRIX FromAssimp(const aiMatrix4x4& a) {
    D3DXMATRIX m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float v = a[c][r];
            m.m[r][c] = ((r == 2) != (c == 2)) ? -v : v;
        }
    return m;
}

void ExpectNearMatrix(const D3DXMATRIX& a, const D3DXMATRIX& b, const std::string& what) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(a.m[r][c], b.m[r][c], kTolerance) << what << " element " << r << "," << c;
}

void CompareFile(const std::string& path) {
    SCOPED_TRACE(path);
    ReadResult ours = ReadFile(path);
    ASSERT_TRUE(ours) << ours.error;
    const Document& doc = ours.value.document;
    Assimp::Importer importer;
    const aiScene* scene = importer.ReadFile(path, 0);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();

    // --- frames
    std::vector<std::pair<std::string, NodeInfo>> nodes;
    CollectAssimp(scene, scene->mRootNode, "", nodes);
    if (doc.frames.size() != 1) {
        ASSERT_FALSE(nodes.empty());
        nodes.erase(nodes.begin());  // the added root
        for (auto& [name, info] : nodes)
            if (info.parent == scene->mRootNode->mName.C_Str()) info.parent.clear();
    }
    std::vector<std::pair<std::string, const Frame*>> frames;
    std::vector<std::string> parents;
    ForEachFrame(doc.frames, [&](const Frame& f, const Frame* parent, int) {
        frames.emplace_back(f.name, &f);
        parents.push_back(parent ? parent->name : "");
    });
    ASSERT_EQ(frames.size(), nodes.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = *frames[i].second;
        const NodeInfo& n = nodes[i].second;
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.name, nodes[i].first);
        EXPECT_EQ(parents[i], n.parent);
        ExpectNearMatrix(f.transform, FromAssimp(n.node->mTransformation), "frame matrix");
        std::size_t faces = 0, corners = 0;
        std::set<std::string> bones;
        for (const Mesh& m : f.meshes) {
            faces += m.faces.size();
            corners += m.faces.indices.size();
            for (const SkinWeights& s : m.skinWeights)
                if (!s.vertexIndices.empty()) bones.insert(s.boneName);
        }
        EXPECT_EQ(faces, n.faces);
        EXPECT_EQ(corners, n.corners);
        EXPECT_EQ(bones, n.bones);
    }

    // --- animations
    ASSERT_EQ(doc.animationSets.size(), scene->mNumAnimations);
    for (unsigned s = 0; s < scene->mNumAnimations; ++s) {
        const aiAnimation* anim = scene->mAnimations[s];
        const AnimationSet& set = doc.animationSets[s];
        SCOPED_TRACE(set.name);
        EXPECT_EQ(set.name, anim->mName.C_Str());
        if (doc.ticksPerSecond) {
            EXPECT_EQ(anim->mTicksPerSecond, *doc.ticksPerSecond);
        }
        ASSERT_EQ(set.animations.size(), anim->mNumChannels);
        for (unsigned c = 0; c < anim->mNumChannels; ++c) {
            const aiNodeAnim* ch = anim->mChannels[c];
            const Animation& a = set.animations[c];
            SCOPED_TRACE(a.frameName);
            EXPECT_EQ(a.frameName, ch->mNodeName.C_Str());
            ASSERT_TRUE(a.matrixKeys.empty()) << "matrix keys are not compared";
            ASSERT_EQ(a.rotationKeys.size(), ch->mNumRotationKeys);
            for (unsigned k = 0; k < ch->mNumRotationKeys; ++k) {
                const aiQuaternion& qa = ch->mRotationKeys[k].mValue;
                const D3DXQUATERNION& q = a.rotationKeys[k].value;
                EXPECT_EQ(a.rotationKeys[k].time, ch->mRotationKeys[k].mTime);
                // Assimp's with Z mirrored back; q and -q are one rotation.
                double same = 0, flipped = 0;
                const double ours[4] = {q.w, q.x, q.y, q.z};
                const double theirs[4] = {qa.w, -qa.x, -qa.y, qa.z};
                for (int i = 0; i < 4; ++i) {
                    same = std::max(same, std::fabs(ours[i] - theirs[i]));
                    flipped = std::max(flipped, std::fabs(ours[i] + theirs[i]));
                }
                EXPECT_LT(std::min(same, flipped), kTolerance) << "rotation key " << k;
            }
            auto vectors = [&](const std::vector<VectorKey>& mine, const aiVectorKey* theirs, unsigned n, float zSign,
                               const char* what) {
                ASSERT_EQ(mine.size(), n) << what;
                for (unsigned k = 0; k < n; ++k) {
                    EXPECT_EQ(mine[k].time, theirs[k].mTime) << what << " " << k;
                    EXPECT_NEAR(mine[k].value.x, theirs[k].mValue.x, kTolerance) << what << " " << k;
                    EXPECT_NEAR(mine[k].value.y, theirs[k].mValue.y, kTolerance) << what << " " << k;
                    EXPECT_NEAR(mine[k].value.z, zSign * theirs[k].mValue.z, kTolerance) << what << " " << k;
                }
            };
            vectors(a.positionKeys, ch->mPositionKeys, ch->mNumPositionKeys, -1.0f, "position key");
            // Without scale keys assimp adds one key of 1.
            if (!a.scaleKeys.empty()) vectors(a.scaleKeys, ch->mScalingKeys, ch->mNumScalingKeys, 1.0f, "scale key");
        }
    }
}

}  // namespace

TEST(XFileAssimp, SharedFilesMatch) {
    SKIP_WITHOUT_SHARED_XFILES();
    for (const std::string& file : kGoodShared) CompareFile(SharedPath(file));
}

TEST(XFileAssimp, SampleFilesMatch) {
    for (const char* file : {"character.x", "walk.x", "wave.x", "idle.x"})
        CompareFile(std::string(VELMORA_SOURCE_DIR) + "/examples/sample/" + file);
}

// The binary and compressed forms we write are read by assimp the same way.
TEST(XFileAssimp, OurBinaryAndCompressedFilesMatch) {
    ReadResult walk = ReadFile(std::string(VELMORA_SOURCE_DIR) + "/examples/sample/character.x");
    ASSERT_TRUE(walk) << walk.error;
    const std::string dir = std::string(VELMORA_BINARY_DIR) + "/xfile_assimp_out";
    std::filesystem::create_directories(dir);
    for (Format f : {Format::Binary, Format::BinaryZip, Format::TextZip}) {
        for (int bits : {32, 64}) {
            std::string path = dir + "/character_" + std::string(FormatName(f)) + std::to_string(bits) + ".x";
            ASSERT_TRUE(WriteFile(walk.value.document, path, {f, bits, true}).ok());
            CompareFile(path);
        }
    }
}

// A bind pose we write (frame matrices and rotation keys of one pose) is read
// by assimp as the same pose in both.
TEST(XFileAssimp, OurBindPoseMatches) {
    const std::string path = std::string(VELMORA_BINARY_DIR) + "/xfile_assimp_out/posed_wave.x";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteFile(velmora::sample::PoseAsBind(velmora::sample::MakeWave(), 3), path).ok());
    CompareFile(path);
}
