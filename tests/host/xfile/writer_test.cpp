/*
 * Exercises the X file writer by writing documents to memory or disk, reading them back and
 * comparing the content in text, binary and the two compressed forms. One hand-built document
 * covers the model's features, while the sample character and walk and a set of shared files
 * supply realistic data. Other tests pin down what the writer refuses, what saving does to
 * permissions and links, and the summaries and conversions built on reading. The error texts and
 * counts are matched literally, so a change to a message or to the sample data shows up here.
 */
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "examples/sample/sample.h"
#include "host/xfile/xfile.h"
#include "tests/host/xfile/support.h"

using namespace velmora::xfile;
using namespace xfile_test;

namespace {

// Something of every kind the model holds.
Document KitchenSink() {
    // Each part is copied into its parent by push_back, so it must be complete before it is
    // pushed; a change to m or root after that would not reach the document.
    Document d;
    d.ticksPerSecond = 30;
    Material red;
    red.name = "Red";
    red.faceColor = {1, 0, 0, 1};
    red.power = 12.5f;
    red.specular = {0.5f, 0.25f, 0.125f};
    red.emissive = {0.1f, 0.2f, 0.3f};
    red.textureFile = "textures/red.png";
    d.materials.push_back(red);

    Mesh loose;
    loose.name = "Loose";
    // The 1e-7f would vanish if text were written with six fixed decimals. The faces below have
    // three, four and no corners, so face size cannot be assumed.
    loose.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 1e-7f}};
    loose.faces.Add({0, 1, 2});
    loose.faces.Add({1, 3, 2, 0});
    loose.faces.Add({});
    d.meshes.push_back(loose);

    Frame root;
    root.name = "Root";
    root.guid = Guid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    root.transform = D3DXMATRIX(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
    Mesh m;
    m.name = "Skinned";
    // Magnitudes from 1e-30 to 1e30 and a negative zero: text needs enough significant digits and
    // an exponent to bring such floats back.
    m.positions = {{-1.5f, 2.25f, 3.0f}, {0.1f, 0.2f, 0.3f}, {-0.0f, 1e30f, -1e-30f}};
    m.faces.Add({0, 1, 2});
    Normals& n = m.normals.emplace();
    // Normals have their own faces, indexing their own array: all three corners share normal 0,
    // although the mesh has three positions.
    n.normals = {{0, 0, 1}};
    n.faces.Add({0, 0, 0});
    m.texCoords = {{0, 1}, {0.5f, 0.5f}, {1, 0}};
    MaterialList& list = m.materialList.emplace();
    // One entry per face, indexing the list's materials: the single face takes entry 1, red, and
    // entry 0 is a default material with no name set.
    list.faceMaterials = {1};
    list.materials = {Material{}, red};
    m.skinHeader = SkinMeshHeader{2, 3, 1};
    SkinWeights w;
    w.boneName = "Child";
    // Indices and weights run in parallel: vertex 0 gets 0.25 and vertex 2 gets 0.75. Both lists
    // must have the same length, or the writer refuses the mesh.
    w.vertexIndices = {0, 2};
    w.weights = {0.25f, 0.75f};
    w.offset._42 = -3.5f;
    m.skinWeights.push_back(w);
    root.meshes.push_back(m);
    Frame child;
    child.name = "Child";
    root.children.push_back(child);
    root.children.push_back(Frame{});  // unnamed
    d.frames.push_back(root);

    AnimationSet set;
    set.name = "Everything";
    Animation a;
    a.frameName = "Child";
    a.rotationKeys = {{0, D3DXQUATERNION(0.1f, 0.2f, 0.3f, 0.9f)}, {4800, D3DXQUATERNION(0, 0, 0, 1)}};
    a.scaleKeys = {{0, {1, 2, 3}}};
    a.positionKeys = {{10, {4, 5, 6}}, {20, {7, 8, 9}}};
    a.matrixKeys = {{30, D3DXMATRIX(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1)}};
    a.options = AnimationOptions{0, 1};
    set.animations.push_back(a);
    Animation byGuid;
    byGuid.name = "ByGuid";
    byGuid.frameName = "Root";
    // root was copied into the document, not moved, so its guid is still here to be shared by the
    // frame and the animation.
    byGuid.frameGuid = root.guid;
    set.animations.push_back(byGuid);
    d.animationSets.push_back(set);
    d.animationSets.push_back(AnimationSet{});
    return d;
}

const Format kFormats[] = {Format::Text, Format::Binary, Format::TextZip, Format::BinaryZip};

}  // namespace

TEST(XFileWriter, RoundTripsInEveryForm) {
    // Four documents, four forms and two float sizes make 32 round trips; the trace names the
    // combination that failed.
    const std::pair<const char*, Document> docs[] = {
        {"kitchen sink", KitchenSink()},
        {"character", velmora::sample::MakeCharacter()},
        {"walk", velmora::sample::MakeWalk()},
        {"empty", Document{}},
    };
    for (const auto& [name, doc] : docs) {
        for (Format f : kFormats) {
            for (int bits : {32, 64}) {
                SCOPED_TRACE(std::string(name) + " " + std::string(FormatName(f)) + " " + std::to_string(bits));
                std::string bytes;
                ASSERT_TRUE(WriteMemory(doc, {f, bits, true}, bytes).ok());
                ReadResult r = ReadMemory(bytes, "out.x");
                ASSERT_TRUE(r) << r.error;
                // The form and float size are checked apart from the content: doc is the same for
                // all eight combinations, so SameContent can only hold if it ignores them.
                EXPECT_EQ(r.value.document.header.format, f);
                EXPECT_EQ(r.value.document.header.floatBits, bits);
                EXPECT_TRUE(r.value.document.SameContent(doc));
            }
        }
    }
}

TEST(XFileWriter, LargeDocumentsCompressInSeveralBlocks) {
    Document doc = velmora::sample::MakeCharacter();
    std::string text, zip;
    ASSERT_TRUE(WriteMemory(doc, {Format::Text, 32, true}, text).ok());
    ASSERT_TRUE(WriteMemory(doc, {Format::TextZip, 32, true}, zip).ok());
    // An MSZIP block starts with the bytes CK and inflates to at most 32768 bytes, so a longer
    // stream needs at least two. Were the sample to shrink below this, the block count would prove
    // nothing.
    ASSERT_GT(text.size(), 32768u);
    EXPECT_LT(zip.size(), text.size() / 3);
    std::size_t blocks = 0;
    for (std::size_t at = zip.find("CK"); at != std::string::npos; at = zip.find("CK", at + 1)) ++blocks;
    EXPECT_GE(blocks, 2u);
    // The size field counts the inflated stream and the 16-byte header.
    std::uint32_t total = 0;
    // The field follows the 16-byte header. The plain text form has a header of the same length,
    // so its whole size is the expected total: 39984 bytes of text would give 40000.
    std::memcpy(&total, zip.data() + 16, 4);
    EXPECT_EQ(total, text.size());
}

TEST(XFileWriter, SharedFilesRoundTrip) {
    SKIP_WITHOUT_SHARED_XFILES();
    for (const std::string& file : kGoodShared) {
        ReadResult original = ReadFile(SharedPath(file));
        ASSERT_TRUE(original) << original.error;
        for (Format f : kFormats) {
            SCOPED_TRACE(file + " " + std::string(FormatName(f)));
            std::string bytes;
            ASSERT_TRUE(WriteMemory(original.value.document, {f, 32, true}, bytes).ok());
            ReadResult again = ReadMemory(bytes, "again.x");
            ASSERT_TRUE(again) << again.error;
            EXPECT_TRUE(again.value.document.SameContent(original.value.document));
        }
    }
}

TEST(XFileWriter, RefusesWhatAFormCannotHold) {
    Document quoted;
    // The values are matched to the members by position, so a member added in the middle of
    // Material, or of Frame below, shifts them.
    quoted.materials.push_back(Material{"M", {}, 0, {}, {}, "say \"hi\".png"});
    Document spaced;
    spaced.frames.push_back(Frame{"two words", {}, {}, {}, {}});
    std::string out;
    // The empty braces take the default options, which must mean a text form for this refusal to
    // occur.
    EXPECT_NE(WriteMemory(quoted, {}, out).error.find("cannot hold the string"), std::string::npos);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(WriteMemory(spaced, {}, out).error.find("cannot hold the name \"two words\""), std::string::npos);
    // Binary files hold any bytes.
    for (const Document* d : {&quoted, &spaced}) {
        // On the second pass out still holds the first document, so the write has to replace the
        // old bytes, not append to them.
        ASSERT_TRUE(WriteMemory(*d, {Format::BinaryZip, 32, true}, out).ok());
        ReadResult r = ReadMemory(out);
        ASSERT_TRUE(r) << r.error;
        EXPECT_TRUE(r.value.document.SameContent(*d));
    }
    // The quoted string is no obstacle in a binary form, which leaves the float size of 16 as the
    // reason for failure.
    EXPECT_FALSE(WriteMemory(quoted, {Format::Binary, 16, true}, out).ok());
    Document uneven = KitchenSink();
    // Leaves the weight 0.25 alone beside the vertex indices 0 and 2, hence "1 weights for 2
    // vertices".
    uneven.frames[0].meshes[0].skinWeights[0].weights.pop_back();
    EXPECT_NE(WriteMemory(uneven, {Format::Binary, 32, true}, out).error.find("1 weights for 2 vertices"),
              std::string::npos);
}

TEST(XFileWriter, FileErrorsNameThePath) {
    velmora::Status s = WriteFile(Document{}, "/nonexistent/dir/out.x");
    EXPECT_EQ(s.error, "/nonexistent/dir/out.x: cannot create the file: No such file or directory");
}

// Writing over a file keeps its permissions, and a symbolic link keeps
// leading to the written file (the saving is the one scenes use).
TEST(XFileWriter, WritingKeepsTheFileAndItsLinks) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's directory.
    const fs::path dir = fs::path(testing::TempDir()) / ("velmora_xwrite_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path file = dir / "private.x";
    ASSERT_TRUE(WriteFile(Document{}, file.string()).ok());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // The target is relative and resolves against the link's own directory, so it leads to
    // private.x beside it.
    fs::create_symlink("private.x", dir / "link.x");
    ASSERT_TRUE(WriteFile(velmora::sample::MakeCharacter(), (dir / "link.x").string()).ok());
    // is_symlink looks at the link itself without following it. A save that renamed a new file
    // over the given path would leave a regular file here.
    EXPECT_TRUE(fs::is_symlink(dir / "link.x"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Read by its real name: frames can only be there if the write through the link replaced the
    // empty document saved first.
    ReadResult r = ReadFile(file.string());
    ASSERT_TRUE(r) << r.error;
    EXPECT_FALSE(r.value.document.frames.empty());
    fs::remove_all(dir);
}

TEST(XFileInfo, RendersTheSampleCharacter) {
    std::string bytes;
    ASSERT_TRUE(WriteMemory(velmora::sample::MakeCharacter(), {Format::BinaryZip, 64, true}, bytes).ok());
    // Reading the bytes back fills the header, from which the format and float size lines are
    // rendered; "character.x" below is only a label.
    ReadResult r = ReadMemory(bytes);
    ASSERT_TRUE(r) << r.error;
    std::ostringstream out;
    RenderInfo(out, r.value.document, "character.x");
    const std::string text = out.str();
    // Each piece is searched for on its own, so order between pieces is not checked, only within
    // one. The figures agree with each other: 572 + 572 = 1144 keys, and 14400 ticks at 4800 per
    // second are 3 seconds, or 75 frames at 25/s.
    for (const char* line : {
             "file: character.x\n",
             "format: bzip, version 3.3, float size 64\n",
             "frames: 22\n  Character\n    Hips\n      Spine\n",
             "            Head\n",
             "meshes: 1\n  Body (frame Character): 168 vertices, 252 faces, 21 skinned bones\n",
             "ticks per second: 4800\n",
             "animation sets: 1\n  Idle: 22 animated frames, 1144 keys (572 rotation, 0 scale, 572 position, 0 "
             "matrix), last key at tick 14400, duration 75.00 frames at 25/s\n",
             "    RightToes: 52 keys, closed\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
}

TEST(XFileInfo, PrintAndConvertFiles) {
    const std::string dir = std::string(VELMORA_BINARY_DIR) + "/xfile_test_out";
    std::filesystem::create_directories(dir);
    const std::string in = dir + "/walk.x", out = dir + "/walk_bzip.x";
    ASSERT_TRUE(WriteFile(velmora::sample::MakeWalk(), in).ok());
    ASSERT_TRUE(Convert(in, out, Format::BinaryZip, 64).ok());
    ReadResult converted = ReadFile(out);
    ASSERT_TRUE(converted) << converted.error;
    EXPECT_EQ(converted.value.document.header.format, Format::BinaryZip);
    EXPECT_TRUE(converted.value.document.SameContent(velmora::sample::MakeWalk()));

    std::ostringstream info;
    ASSERT_TRUE(PrintInfo(info, out).ok());
    EXPECT_NE(info.str().find("Walk: 22 animated frames"), std::string::npos) << info.str();
    EXPECT_NE(info.str().find("duration 30.00 frames"), std::string::npos) << info.str();

    // A fresh stream, so that its being empty afterwards shows that a failed read prints nothing.
    std::ostringstream none;
    velmora::Status missing = PrintInfo(none, dir + "/missing.x");
    EXPECT_NE(missing.error.find("missing.x: cannot open the file"), std::string::npos);
    EXPECT_TRUE(none.str().empty());
    EXPECT_FALSE(Convert(dir + "/missing.x", out, Format::Text, 32).ok());
    // The input exists and the form is valid, so the float size of 48 is what makes this fail.
    EXPECT_FALSE(Convert(in, out, Format::Text, 48).ok());
}

TEST(XFileFormat, Names) {
    // Names must survive the trip both ways, since RenderInfo prints them and ParseFormat takes
    // them back.
    for (Format f : kFormats) EXPECT_EQ(ParseFormat(FormatName(f)), f);
    EXPECT_FALSE(ParseFormat("zip"));
}
