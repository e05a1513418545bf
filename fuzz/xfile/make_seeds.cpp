// Writes the fuzzer's seed corpus: small documents and the sample character
// in every form and float size, and the files that once made the reader
// misbehave (tests/host/xfile/reproducers.h).
#include <iostream>
#include <string>

#include "examples/sample/sample.h"
#include "fuzz/seed_file.h"
#include "host/xfile/xfile.h"
#include "tests/host/xfile/reproducers.h"

using namespace velmora;
using namespace velmora::xfile;

namespace {

// The parts refer to each other by count and name, so change them together: three positions need
// three texture coordinates, the skin weights index those same vertices 0 to 2, and "Bone" must
// match in the skin weights, the child frame and the animation.
Document Tiny() {
    Document d;
    d.ticksPerSecond = 24;
    Frame root;
    root.name = "Root";
    root.guid = Guid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    Mesh m;
    m.name = "Tri";
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.faces.Add({0, 1, 2});
    m.normals.emplace();
    m.normals->normals = {{0, 0, 1}};
    // The normals have their own face list, parallel to the mesh faces; here all three corners
    // share normal 0.
    m.normals->faces.Add({0, 0, 0});
    m.texCoords = {{0, 0}, {1, 0}, {0, 1}};
    Material mat;
    mat.name = "Mat";
    mat.faceColor = {1, 1, 1, 1};
    mat.textureFile = "t.png";
    m.materialList = MaterialList{{0}, {mat}, {}};
    m.skinHeader = SkinMeshHeader{1, 1, 1};
    m.skinWeights.push_back(SkinWeights{"Bone", {0, 1, 2}, {1, 1, 1}, D3DXMATRIX()});
    // push_back stores a copy, so the mesh must be complete here, just as root must have its child
    // before it goes into the document.
    root.meshes.push_back(m);
    Frame bone;
    bone.name = "Bone";
    root.children.push_back(bone);
    d.frames.push_back(root);
    Animation a;
    a.frameName = "Bone";
    // At 24 ticks per second the second key falls at one second, and 0.7071 in y and w is a
    // quarter turn about the y axis.
    a.rotationKeys = {{0, D3DXQUATERNION(0, 0, 0, 1)}, {24, D3DXQUATERNION(0, 0.7071f, 0, 0.7071f)}};
    a.scaleKeys = {{0, {1, 1, 1}}};
    a.positionKeys = {{0, {0, 1, 0}}};
    a.matrixKeys = {{12, D3DXMATRIX()}};
    a.options = AnimationOptions{1, 1};
    Animation byGuid;
    // This animation names its target by GUID and leaves frameName unset, which covers the other
    // way to refer to a frame.
    byGuid.frameGuid = root.guid;
    byGuid.rotationKeys = {{0, D3DXQUATERNION(0, 0, 0, 1)}};
    d.animationSets.push_back(AnimationSet{"Anim", {a, byGuid}});
    return d;
}

}  // namespace

// Writes 27 files: three documents in four formats and two float sizes make 24, then come two
// float list files and one matrix file. The first failure ends the run with 1.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: xfile_fuzz_seeds OUTDIR\n";
        return 2;
    }
    const std::pair<const char*, Document> docs[] = {{"tiny", Tiny()},
                                                     {"walk", sample::MakeWalk()},
                                                     {"character", sample::MakeCharacter()}};
    for (const auto& [name, doc] : docs) {
        for (Format f : {Format::Text, Format::Binary, Format::TextZip, Format::BinaryZip}) {
            for (int bits : {32, 64}) {
                std::string path =
                    std::string(argv[1]) + "/" + name + "_" + std::string(FormatName(f)) + std::to_string(bits) + ".x";
                Status s = WriteFile(doc, path, {f, bits, true});
                if (!s) {
                    std::cerr << s.error << "\n";
                    return 1;
                }
            }
        }
    }
    for (const bool doubles : {false, true}) {
        // These bytes go out through WriteSeed as they are, since they are not built from a
        // Document as the files above are.
        const std::string bytes = xfile_test::EmptySkinWeightsInAFloatList(doubles);
        const std::string path =
            std::string(argv[1]) + "/empty_skin_weights_in_a_float_list" + (doubles ? "64" : "32") + ".x";
        if (!WriteSeed(path, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) {
            std::cerr << path << ": cannot be written\n";
            return 1;
        }
    }
    const std::string nan = xfile_test::SignallingNaNInAMatrix();
    const std::string nanPath = std::string(argv[1]) + "/signalling_nan_in_a_matrix32.x";
    if (!WriteSeed(nanPath, reinterpret_cast<const std::uint8_t*>(nan.data()), nan.size())) {
        std::cerr << nanPath << ": cannot be written\n";
        return 1;
    }
    return 0;
}
