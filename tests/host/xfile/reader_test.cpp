/*
 * Feeds .x data to the reader and checks both the document it builds and the error text it gives
 * on refusal. Input comes from shared sample files, from bodies that ReadText and Binary put
 * behind a 16-byte header, and from fixed random seeds, so a failing round can be repeated.
 * ReadFile and ReadMemory return a result whose document is looked at after its success has been
 * asserted. Float results are checked against a standard library conversion, mostly bit by bit.
 * Tests that use the sample files start with the skip macro, before they open a path.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "host/xfile/xfile.h"
#include "tests/host/xfile/reproducers.h"
#include "tests/host/xfile/support.h"

using namespace velmora::xfile;
using namespace xfile_test;

namespace {

ReadResult ReadText(const std::string& body, const std::string& name = "t.x") {
    return ReadMemory("xof 0303txt 0032\n" + body, name);
}

// Writes each value as two bytes, low byte first, and drops the bits above 16, so a 32-bit count
// must be passed as two entries, low half first. The first token lands at byte 16, right after the
// header. `tail` is appended unchanged, for names or deliberately broken endings.
std::string Binary(std::initializer_list<std::uint32_t> tokens16, const std::string& tail = "") {
    std::string s = "xof 0303bin 0032";
    for (std::uint32_t t : tokens16) {
        s += static_cast<char>(t & 0xFF);
        s += static_cast<char>((t >> 8) & 0xFF);
    }
    return s + tail;
}

}  // namespace

// ------------------------------------------------------------ shared files

TEST(XFileReader, ReadsEverySharedFile) {
    SKIP_WITHOUT_SHARED_XFILES();
    struct Expect {
        const char* file;
        std::size_t frames, vertices, faces, skinWeights, animationSets;
        std::uint32_t ticks;
    };
    // 4800 is also what TicksPerSecond() returns when a document sets no rate, so such a row does
    // not tell whether the file states one.
    const Expect table[] = {
        {"test_cube_text.x", 2, 24, 12, 1, 0, 24},
        {"test_cube_binary.x", 2, 24, 12, 1, 0, 24},
        {"test_cube_compressed.x", 2, 24, 12, 1, 0, 24},
        {"kwxport_test_cubewithvcolors.x", 1, 24, 12, 0, 0, 4800},
        {"test.x", 1, 24, 12, 0, 0, 4800},
        {"fromtruespace_bin32.x", 1, 4132, 6656, 0, 0, 4800},
        {"anim_test.x", 4, 1720, 840, 4, 1, 24},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.file);
        ReadResult r = ReadFile(SharedPath(e.file));
        ASSERT_TRUE(r.ok()) << r.error;
        std::size_t frames = 0, vertices = 0, faces = 0, weights = 0;
        // Sums over the meshes that frames hold. A mesh at the top level of a file goes to
        // document.meshes and would not be counted here.
        ForEachFrame(r.value.document.frames, [&](const Frame& f, const Frame*, int) {
            ++frames;
            for (const Mesh& m : f.meshes) {
                vertices += m.positions.size();
                faces += m.faces.size();
                weights += m.skinWeights.size();
            }
        });
        EXPECT_EQ(frames, e.frames);
        EXPECT_EQ(vertices, e.vertices);
        EXPECT_EQ(faces, e.faces);
        EXPECT_EQ(weights, e.skinWeights);
        EXPECT_EQ(r.value.document.animationSets.size(), e.animationSets);
        EXPECT_EQ(r.value.document.TicksPerSecond(), e.ticks);
    }
}

TEST(XFileReader, TextBinaryAndCompressedCubesAreTheSame) {
    SKIP_WITHOUT_SHARED_XFILES();
    ReadResult text = ReadFile(SharedPath("test_cube_text.x"));
    ReadResult bin = ReadFile(SharedPath("test_cube_binary.x"));
    ReadResult zip = ReadFile(SharedPath("test_cube_compressed.x"));
    ASSERT_TRUE(text && bin && zip) << text.error << bin.error << zip.error;
    EXPECT_EQ(bin.value.document.header.format, Format::Binary);
    EXPECT_EQ(zip.value.document.header.format, Format::BinaryZip);
    // The text file rounds the material colours to 6 decimals; all else is equal.
    // The mesh refers to the file's one top-level material.
    auto colours = [](const Document& d) {
        // Follows entry 0 of the cube's material list to the material itself. The result is a
        // pointer that may be null, so it is asserted before it is dereferenced.
        return ListMaterial(d, *d.frames.at(0).children.at(0).meshes.at(0).materialList, 0);
    };
    ASSERT_TRUE(colours(text.value.document) && colours(bin.value.document));
    // Comparing addresses shows that the list entry leads to the document's own top-level material
    // and not to an equal copy.
    EXPECT_EQ(colours(text.value.document), &text.value.document.materials.at(0));
    EXPECT_NEAR(colours(text.value.document)->faceColor.r, colours(bin.value.document)->faceColor.r, 1e-6);
    // Puts the text file's materials into the other two documents so that rounding cannot make
    // SameContent fail. This has to come after the colour check above, which would otherwise
    // compare the text file's colour with itself.
    for (Document* d : {&bin.value.document, &zip.value.document}) d->materials = text.value.document.materials;
    EXPECT_TRUE(text.value.document.SameContent(bin.value.document));
    EXPECT_TRUE(text.value.document.SameContent(zip.value.document));
    const Mesh& cube = text.value.document.frames.at(0).children.at(0).meshes.at(0);
    ASSERT_EQ(cube.skinWeights.size(), 1u);
    EXPECT_EQ(cube.skinWeights[0].boneName, "Cube");
    ASSERT_TRUE(cube.skinHeader);
    ASSERT_TRUE(cube.materialList);
    // One material index per face; the cube has 12 triangles.
    EXPECT_EQ(cube.materialList->faceMaterials.size(), 12u);
}

TEST(XFileReader, MayaFileWithoutTemplates) {
    SKIP_WITHOUT_SHARED_XFILES();
    ReadResult r = ReadFile(SharedPath("test.x"));
    ASSERT_TRUE(r) << r.error;
    const Mesh& m = r.value.document.frames.at(0).meshes.at(0);
    EXPECT_EQ(m.name, "pCubeShape1");
    ASSERT_TRUE(m.normals);
    EXPECT_EQ(m.normals->normals.size(), 24u);
    EXPECT_EQ(m.texCoords.size(), 24u);
    ASSERT_TRUE(m.materialList);
    ASSERT_EQ(m.materialList->materials.size(), 1u);
    // The literal stands for two backslashes in a row: the reader does not collapse an escaped
    // backslash into one.
    EXPECT_EQ(m.materialList->materials[0].textureFile, ".\\\\test.png");  // kept as written
    EXPECT_FLOAT_EQ(m.positions[0].x, -0.820374f);
    EXPECT_FLOAT_EQ(m.texCoords[1].u, 0.280665f);
}

TEST(XFileReader, AnimatedCylinder) {
    SKIP_WITHOUT_SHARED_XFILES();
    ReadResult r = ReadFile(SharedPath("anim_test.x"));
    ASSERT_TRUE(r) << r.error;
    const Document& d = r.value.document;
    ASSERT_EQ(d.animationSets.size(), 1u);
    const AnimationSet& set = d.animationSets[0];
    EXPECT_EQ(set.name, "cylinder_test");
    ASSERT_EQ(set.animations.size(), 4u);
    EXPECT_EQ(set.animations[1].frameName, "joint2");
    const Animation& joint1 = set.animations[2];
    ASSERT_EQ(joint1.rotationKeys.size(), 24u);
    // "1;4;-0.509518,0.490298,0.509518,0.490298;;" read as w, x, y, z and conjugated.
    EXPECT_EQ(joint1.rotationKeys[0].time, 1u);
    // The first of the four values is w and keeps its sign; the second, 0.490298, is x and comes
    // back negated.
    EXPECT_FLOAT_EQ(joint1.rotationKeys[0].value.w, -0.509518f);
    EXPECT_FLOAT_EQ(joint1.rotationKeys[0].value.x, -0.490298f);
    EXPECT_FLOAT_EQ(joint1.rotationKeys[0].value.z, -0.490298f);
    EXPECT_EQ(set.LastKeyTime(), 24u);
    const Mesh& m = d.frames.at(0).meshes.at(0);
    ASSERT_EQ(m.skinWeights.size(), 4u);
    EXPECT_EQ(m.skinWeights[3].boneName, "joint4");  // named although the frame is missing
    // The two arrays run in parallel: weight i belongs to vertex index i.
    EXPECT_EQ(m.skinWeights[0].vertexIndices.size(), m.skinWeights[0].weights.size());
    // Row-vector matrices are kept as the file writes them.
    EXPECT_FLOAT_EQ(m.skinWeights[0].offset._41, 4.792903f);
}

TEST(XFileReader, RejectsSharedMalformedFiles) {
    SKIP_WITHOUT_SHARED_XFILES();
    ReadResult oob = ReadFile(SharedPath("malformed_skinweights_oob.x"));
    EXPECT_FALSE(oob.ok());
    // Text input is located by line and column, while the compressed or binary file below is
    // located by a byte offset.
    EXPECT_NE(oob.error.find("malformed_skinweights_oob.x:244:5: "), std::string::npos) << oob.error;
    EXPECT_NE(oob.error.find("vertex index 1000000 is out of range"), std::string::npos) << oob.error;
    ReadResult ov = ReadFile(SharedPath("OV_GetNextToken"));
    EXPECT_FALSE(ov.ok());
    EXPECT_NE(ov.error.find("OV_GetNextToken: byte 20: block inflates to 2797 bytes"), std::string::npos) << ov.error;
}

// Every prefix length of the small files, and many of the large ones, must
// be read or rejected cleanly, with an error that names the file.
TEST(XFileReader, TruncatedSharedFilesFailCleanly) {
    SKIP_WITHOUT_SHARED_XFILES();
    std::vector<std::string> files = kGoodShared;
    files.insert(files.end(), kBadShared.begin(), kBadShared.end());
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::string bytes = Slurp(SharedPath(file));
        ASSERT_FALSE(bytes.empty());
        // Files up to 8000 bytes are cut at every length. A larger one is cut about 150 times:
        // 300000 bytes give a step of 2000. The step cannot become 0, since the division is
        // reached only above 8000 bytes.
        std::size_t step = bytes.size() <= 8000 ? 1 : bytes.size() / 150;
        for (std::size_t len = 0; len < bytes.size(); len += step) {
            ReadResult r = ReadMemory(std::string_view(bytes).substr(0, len), file);
            if (!r.ok()) {
                // rfind with position 0 can match only at the start, so this asks for an error
                // that begins with the file name and a colon.
                EXPECT_EQ(r.error.rfind(file + ":", 0), 0u) << r.error;
            }
            // A compressed file cut anywhere loses data.
            if (bytes[11] == 'p' && len > 16) {
                // Byte 11 is the last letter of the format word in the header: "tzip" and "bzip"
                // end in 'p', "txt " and "bin " in a space. A plain file may still be complete
                // after losing its last bytes, such as trailing white space, so no failure is
                // demanded of it.
                EXPECT_FALSE(r.ok()) << "length " << len;
            }
        }
    }
}

TEST(XFileReader, CorruptedBytesNeverCrash) {
    SKIP_WITHOUT_SHARED_XFILES();
    std::mt19937 rng(1234);
    int failures = 0;
    for (const char* file : {"test_cube_binary.x", "test_cube_compressed.x", "test_cube_text.x"}) {
        // Accepts the two forms of position, and the expression must match the whole message, so
        // at least one character of explanation has to follow the position.
        const auto located = testing::MatchesRegex(std::string(file) + "(:[0-9]+:[0-9]+|: byte [0-9]+): .+");
        std::string original = Slurp(SharedPath(file));
        for (int round = 0; round < 400; ++round) {
            std::string bytes = original;
            int flips = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < flips; ++i) {
                // Starts at 16 to leave the header intact; otherwise many rounds would end at the
                // signature or format check and never reach the parser.
                std::size_t at = 16 + rng() % (bytes.size() - 16);
                // The new byte can equal the old one or give another valid file, so a successful
                // read is no error in this loop.
                bytes[at] = static_cast<char>(rng() & 0xFF);
            }
            ReadResult r = ReadMemory(bytes, file);
            // A failure says where: "file:line:column: ..." or "file: byte N: ...".
            if (!r.ok()) {
                ++failures;
                EXPECT_THAT(r.error, located) << "round " << round;
            }
        }
    }
    // Guards the test itself: if every damaged input were accepted, the loop above would check
    // nothing and still pass.
    EXPECT_GT(failures, 0) << "no corruption was detected at all";
}

// ------------------------------------------------------------ error table

TEST(XFileReader, MalformedInputsGiveLocatedErrors) {
    std::string deep;
    // None of the 100 frames is closed, so the depth limit has to be reported before the reader
    // gets to the end and complains of a missing '}'.
    for (int i = 0; i < 100; ++i) deep += "Frame F {\n";
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;  // expected part of the message
    };
    const std::string kText = "xof 0303txt 0032\n";
    const Case cases[] = {
        {"empty", "", "t.x: byte 0: too short"},
        {"no signature", "abcd0303txt 0032", "no \"xof \" signature"},
        {"bad format", "xof 0303abc 0032", "unknown format \"abc \""},
        {"bad float size", "xof 0303txt 0016", "unknown float size"},
        {"unclosed frame", kText + "Frame A {\n Frame B {", "t.x:3:11: missing '}'"},
        {"huge vertex count", kText + "Mesh M {\n 4000000000;\n}", "t.x:3:2: vertex count 4000000000 is more than"},
        {"count over 32 bits", kText + "Mesh M { 99999999999; }", "expected an unsigned 32-bit integer"},
        {"face index out of range", kText + "Mesh M {\n 1; 0;0;0;;\n 1;\n 3;0,1,0;;\n}",
         "t.x:5:6: mesh faces: index 1 of face 0 is out of range (1)"},
        {"deep nesting", kText + deep, "nested too deeply"},
        {"unterminated string", kText + "Mesh M { 0;; 0;; SkinWeights { \"abc ", "unterminated string"},
        {"bad GUID", kText + "Frame A { <1234> }", "malformed GUID"},
        {"bad number", kText + "Frame A { FrameTransformMatrix { 1.0, x } }", "expected a number"},
        {"rotation key with 3 values",
         kText + "AnimationSet S { Animation { { A } AnimationKey { 0; 1; 0;3;1,0,0;;; } } }",
         "key 0 has 3 values, its type needs 4"},
        {"unknown key type", kText + "AnimationSet S { Animation { AnimationKey { 3; 0; } } }",
         "unknown animation key type 3"},
        {"unknown material", kText + "Mesh M { 0;; 0;; MeshMaterialList { 1; 0;; { Nope } } }",
         "unknown material \"Nope\""},
        {"material index", kText + "Mesh M { 0;; 1; 0;; MeshMaterialList { 1; 1; 5;; } }", "face material index 5"},
        {"material missing", kText + "Mesh M { 0;; 0;; MeshMaterialList { 2; 0;; } }",
         "declares 2 materials but holds 0"},
        {"stray token", kText + "} Frame A {}", "expected a template or a data object"},
        {"binary int list past end", Binary({6, 0xFFFF, 0x7FFF}), "t.x: byte 16: list of 2147483647 values runs past"},
        {"binary name past end", Binary({1, 100, 0}, "ab"), "runs past the end"},
        {"binary unknown token", Binary({1, 5, 0}, "Frame") + std::string("\x63\x00", 2), "unknown token 99"},
        {"binary truncated token", Binary({}) + "\x01", "truncated token"},
        {"zip without size", "xof 0303bzip0032", "ends before its size field"},
        {"zip block without CK", "xof 0303bzip0032" + std::string("\x20\0\0\0\x10\0\x08\0XXabcdef", 16),
         "without its \"CK\" signature"},
        {"zip block past end", "xof 0303bzip0032" + std::string("\x20\0\0\0\x10\0\x40\0CKab", 12), "runs past the end"},
        {"zip corrupt data", "xof 0303tzip0032" + std::string("\x20\0\0\0\x10\0\x06\0CK\xff\xff\xff\xff", 14),
         "corrupt deflate data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadResult r = ReadMemory(c.bytes, "t.x");
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        EXPECT_EQ(r.error.rfind("t.x:", 0), 0u) << r.error;
        // A failed read hands out no partial document, even when a frame was already open at the
        // point of failure.
        EXPECT_TRUE(r.value.document.frames.empty());
    }
}

// Skin weights for no vertex whose count comes from a float list: nothing is
// copied into the (empty) weights, the offset matrix that follows in the same
// list is read, in both float sizes. The fuzzer found it; UBSan reported a
// memcpy into a null destination.
TEST(XFileReader, EmptySkinWeightsTakenFromAFloatList) {
    // Both sizes are needed because a list of 64-bit values has to be converted to float, while
    // 32-bit values can be copied as they are.
    for (const bool doubles : {false, true}) {
        SCOPED_TRACE(doubles ? "64-bit floats" : "32-bit floats");
        ReadResult r = ReadMemory(EmptySkinWeightsInAFloatList(doubles), "t.x");
        ASSERT_TRUE(r) << r.error;
        ASSERT_EQ(r.value.document.meshes.size(), 1u);
        ASSERT_EQ(r.value.document.meshes[0].skinWeights.size(), 1u);
        const SkinWeights& s = r.value.document.meshes[0].skinWeights[0];
        EXPECT_EQ(s.boneName, "Bone");
        EXPECT_TRUE(s.vertexIndices.empty());
        EXPECT_TRUE(s.weights.empty());
        EXPECT_EQ(s.offset, D3DXMATRIX());
    }
}

// A 32-bit float keeps its bits from the file into the document and back
// out: a signalling NaN is not quietened on the way.
TEST(XFileReader, FloatsKeepTheirBits) {
    const std::string in = SignallingNaNInAMatrix();
    ReadResult r = ReadMemory(in, "t.x");
    ASSERT_TRUE(r) << r.error;
    ASSERT_EQ(r.value.document.meshes.size(), 1u);
    ASSERT_EQ(r.value.document.meshes[0].skinWeights.size(), 1u);
    std::uint32_t bits = 0;
    // The bits are copied out with memcpy because a NaN compares unequal even to itself, and
    // passing it through a float variable could change it on some targets.
    std::memcpy(&bits, &r.value.document.meshes[0].skinWeights[0].offset.m[2][2], 4);
    EXPECT_EQ(bits, kSignallingNaNBits);
    std::string out;
    ASSERT_TRUE(WriteMemory(r.value.document, {Format::Binary, 32, true}, out).ok());
    ReadResult again = ReadMemory(out, "again.x");
    ASSERT_TRUE(again) << again.error;
    std::string twice;
    ASSERT_TRUE(WriteMemory(again.value.document, {Format::Binary, 32, true}, twice).ok());
    // Compares the second output with the first, not with the input: the writer may lay out the
    // same content differently from the hand-made file, but writing what it wrote itself must
    // change nothing.
    EXPECT_EQ(twice, out);
}

// ------------------------------------------------------------ text forms

TEST(XFileReader, LenientTextForms) {
    // Gathers loose spellings in one file: two comment styles, separators that are missing or
    // replaced by spaces, objects without a name or with only a GUID, a name that starts with a
    // digit, and an unknown object with nested content that must be skipped without disturbing
    // what follows.
    ReadResult r = ReadText(R"(
// a comment
# another comment
template Odd { <11111111-2222-3333-4444-555555555555> DWORD a; [...] }
Header { 1; 0; 1; }
Material Red { 1;0;0;1;; 5; 0;0;0;; 0;0;0;; TextureFileName { "red.png"; } }
Material <aaaaaaaa-0000-0000-0000-000000000001> { 0;0;1;1;; 1; 0;0;0;; 0;0;0;; }
Frame Root {
  <12345678-9abc-def0-1234-56789abcdef0>
  FrameTransformMatrix { 1 0 0 0, 0 1 0 0, 0 0 1 0, 13 14 15 1 }
  Unknown { 1; { Root } Nested { "x"; } }
  Mesh {
    3; 0;0;0; 1;0;0; 0;1;0
    1; 3; 0, 1, 2
    MeshMaterialList { 2; 1; 1; { Red } { <aaaaaaaa-0000-0000-0000-000000000001> } }
  }
  Frame 3dsChild { }
}
AnimTicksPerSecond { 30.000000; }
AnimationSet {
  Animation A1 { { <12345678-9abc-def0-1234-56789abcdef0> } AnimationKey { 0; 1; 10; 4; 0.5, 0.1, 0.2, 0.3;;; } }
  Animation { AnimationKey { 2; 1; 0; 3; 1.#QNAN0, -1.#INF00, 2;;; } AnimationOptions { 0; 1; } }
}
)");
    ASSERT_TRUE(r) << r.error;
    const Document& d = r.value.document;
    ASSERT_EQ(d.materials.size(), 2u);
    EXPECT_EQ(d.materials[0].textureFile, "red.png");
    ASSERT_EQ(d.frames.size(), 1u);
    const Frame& root = d.frames[0];
    EXPECT_EQ(root.transform._41, 13.0f);  // row vectors: translation in the fourth row
    EXPECT_EQ(root.transform._43, 15.0f);
    ASSERT_TRUE(root.guid);
    ASSERT_EQ(root.children.size(), 1u);
    EXPECT_EQ(root.children[0].name, "3dsChild");
    ASSERT_EQ(root.meshes.size(), 1u);
    const Mesh& m = root.meshes[0];
    EXPECT_EQ(m.positions.size(), 3u);
    // The leading 3 of "3; 0, 1, 2" is the corner count and is not stored among the indices.
    EXPECT_EQ(m.faces.indices, (std::vector<std::uint32_t>{0, 1, 2}));
    ASSERT_TRUE(m.materialList);
    // "2; 1; 1;" reads as two materials, one face index, and the value 1, so the only face uses
    // the second material.
    EXPECT_EQ(m.materialList->faceMaterials, std::vector<std::uint32_t>{1});
    // Both are references, kept as such: by name and by GUID.
    ASSERT_EQ(m.materialList->size(), 2u);
    EXPECT_TRUE(m.materialList->materials.empty());
    // Each entry pairs a flag, true for a reference, with an index into the document's materials.
    // The list's own materials stay empty because none is written inside it.
    EXPECT_EQ(m.materialList->entries, (std::vector<MaterialEntry>{{true, 0}, {true, 1}}));
    EXPECT_EQ(ListMaterial(d, *m.materialList, 0)->name, "Red");
    EXPECT_EQ(ListMaterial(d, *m.materialList, 1)->faceColor.b, 1.0f);
    // The file says 30.000000: a whole number written with decimals is accepted where an integer
    // is expected.
    EXPECT_EQ(d.TicksPerSecond(), 30u);
    ASSERT_EQ(d.animationSets.size(), 1u);
    const Animation& a1 = d.animationSets[0].animations.at(0);
    EXPECT_EQ(a1.frameName, "Root");  // resolved from the GUID
    ASSERT_EQ(a1.rotationKeys.size(), 1u);
    EXPECT_EQ(a1.rotationKeys[0].time, 10u);
    // w, x, y, z in the file; its conjugate D3DXQUATERNION(-x, -y, -z, w).
    EXPECT_EQ(a1.rotationKeys[0].value, D3DXQUATERNION(-0.1f, -0.2f, -0.3f, 0.5f));
    const Animation& a2 = d.animationSets[0].animations.at(1);
    ASSERT_EQ(a2.positionKeys.size(), 1u);
    EXPECT_TRUE(std::isnan(a2.positionKeys[0].value.x));
    EXPECT_EQ(a2.positionKeys[0].value.y, -INFINITY);
    ASSERT_TRUE(a2.options);
    EXPECT_EQ(a2.options->openClosed, 0u);
}

TEST(XFileReader, DefaultsWithoutOptionalObjects) {
    ReadResult r = ReadText("Frame A { Frame B { } }");
    ASSERT_TRUE(r) << r.error;
    // The optional field stays empty so that a missing rate can be told from a stated one; only
    // the TicksPerSecond() call fills in 4800.
    EXPECT_FALSE(r.value.document.ticksPerSecond);
    EXPECT_EQ(r.value.document.TicksPerSecond(), 4800u);
    EXPECT_EQ(r.value.document.frames[0].transform, D3DXMATRIX());
    // B is nested inside A, so the search has to descend into children, and it returns a pointer
    // into the document rather than a copy.
    EXPECT_EQ(FindFrame(r.value.document, "B"), &r.value.document.frames[0].children[0]);
    EXPECT_EQ(FindFrame(r.value.document, "C"), nullptr);
}

TEST(XFileReader, MissingFile) {
    ReadResult r = ReadFile("/nonexistent/file.x");
    EXPECT_EQ(r.error, "/nonexistent/file.x: cannot open the file: No such file or directory");
}

// Decimal numbers read exactly as a full conversion reads them.
TEST(XFileReader, NumbersMatchFullConversion) {
    std::mt19937 rng(99);
    std::vector<std::string> numbers;
    for (int i = 0; i < 30000; ++i) {
        std::string s = rng() % 2 ? "-" : "";
        // Up to 8 digits before the point and 11 after it, which mixes short numbers with ones
        // that have more digits than a float can hold.
        int whole = static_cast<int>(rng() % 9), frac = static_cast<int>(rng() % 12);
        for (int d = 0; d < whole; ++d) s += static_cast<char>('0' + rng() % 10);
        if (whole == 0) s += '0';
        if (frac > 0 || rng() % 4 == 0) s += '.';
        for (int d = 0; d < frac; ++d) s += static_cast<char>('0' + rng() % 10);
        numbers.push_back(s);
    }
    while (numbers.size() % 3) numbers.pop_back();
    std::string body = "Mesh M {\n" + std::to_string(numbers.size() / 3) + ";\n";
    // Every third number ends a vertex and gets ";,", the others just ";". The lone ";" added
    // afterwards closes the vertex list, and "0;;" declares no faces.
    for (std::size_t i = 0; i < numbers.size(); ++i) body += numbers[i] + (i % 3 == 2 ? ";,\n" : ";");
    body += ";\n0;;\n}\n";
    ReadResult r = ReadText(body);
    ASSERT_TRUE(r) << r.error;
    const auto& p = r.value.document.meshes.at(0).positions;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        float expected = 0;
        std::from_chars(numbers[i].data(), numbers[i].data() + numbers[i].size(), expected);
        // Number i is coordinate i % 3 of vertex i / 3: number 7 is the y of vertex 2.
        const float got = i % 3 == 0 ? p[i / 3].x : i % 3 == 1 ? p[i / 3].y : p[i / 3].z;
        // Comparing bytes also tells -0.0 from 0.0, which == would treat as equal.
        ASSERT_EQ(std::memcmp(&got, &expected, 4), 0) << numbers[i] << " read as " << got << ", not " << expected;
    }
}

// Long decimals, values halfway between two floats, and integers of every
// length, wherever they sit in the file, read as a full conversion reads them.
TEST(XFileReader, NumberEdgeCasesMatchFullConversion) {
    // 16777217 is 2^24 + 1, exactly between two floats, and goes to the even one, 16777216.
    // 1.0000000596046448 lies just above such a midpoint, but the nearest double is the midpoint
    // itself: rounding through a double would give 1, whereas the exact result is the next float
    // up.
    const char* floats[] = {"16777217",
                            "16777219.0",
                            "-33554434.5",
                            "0.0034971423",
                            "1.0000000596046448",
                            "0.99999997019767761",
                            "9007199254740993",
                            "1234567890123456789",
                            "12345678901234567890",
                            "0.1000000000000000055511151231257827",
                            "-0.0",
                            "5.",
                            ".5",
                            "00000000000000000001.5",
                            "3.4028235e38",
                            "1e-5"};
    for (const char* f : floats) {
        // Each number is read with and without text after it, because digits can be taken eight
        // bytes at a time only where that many bytes remain.
        for (const char* tail : {"", "\n// padding to keep the number far from the end of the file\n"}) {
            SCOPED_TRACE(std::string(f) + (*tail ? " (padded)" : ""));
            ReadResult r = ReadText(std::string("Mesh M {\n1;\n1;2;") + f + ";;\n0;;\n}" + tail);
            ASSERT_TRUE(r) << r.error;
            float expected = 0;
            std::from_chars(f, f + std::strlen(f), expected);
            const float got = r.value.document.meshes.at(0).positions.at(0).z;
            EXPECT_EQ(std::memcmp(&got, &expected, 4), 0) << got << " is not " << expected;
        }
    }
    // Leading zeros do not count towards overflow: the 20-digit entry is still 4294967295, the
    // largest value allowed.
    const std::pair<const char*, std::uint32_t> ints[] = {{"0", 0},
                                                          {"7", 7},
                                                          {"0000024", 24},
                                                          {"1234567", 1234567},
                                                          {"12345678", 12345678},
                                                          {"4294967295", 4294967295u},
                                                          {"00000000004294967295", 4294967295u},
                                                          {"24.000000", 24}};
    for (const auto& [text, value] : ints) {
        for (const char* tail : {"", "\n// padding to keep the number far from the end of the file\n"}) {
            SCOPED_TRACE(std::string(text) + (*tail ? " (padded)" : ""));
            ReadResult r = ReadText(std::string("AnimTicksPerSecond {") + text + "}" + tail);
            ASSERT_TRUE(r) << r.error;
            EXPECT_EQ(r.value.document.ticksPerSecond, value);
        }
    }
    // 4294967296 is one more than 32 bits hold, and "12345678a" has a letter right after eight
    // good digits, so a block of eight must not be accepted without checking what follows it.
    for (const char* bad : {"4294967296", "12345678a", "-1", "1.5"}) {
        SCOPED_TRACE(bad);
        ReadResult r = ReadText(std::string("AnimTicksPerSecond {\n ") + bad + ";\n}\n// padding after the object\n");
        EXPECT_EQ(r.error, "t.x:3:2: expected an unsigned 32-bit integer for AnimTicksPerSecond");
    }
}

// Text numbers beyond the float range round as strtof does (as the same value
// stored in a binary file is kept); a sign after '+' is no number; the sign
// of Microsoft's special values is kept.
TEST(XFileReader, OutOfRangeNumbersRoundLikeStrtof) {
    for (const char* f : {"1e39", "-1e39", "1e-46", "-1e-46", "1e-40", "-1.5e-42", "3.4028236e38", "3.5e38", "1e400",
                          "-1e-400", "+1e39", "123456789e-60"}) {
        SCOPED_TRACE(f);
        ReadResult r = ReadText(std::string("Mesh M {\n1;\n1;2;") + f + ";;\n0;;\n}\n// padding after the object\n");
        ASSERT_TRUE(r) << r.error;
        // strtof is the reference here because from_chars leaves its output untouched when the
        // value is out of range, and also refuses a leading '+'. strtof gives infinity for 1e39, a
        // signed zero for -1e-46 and a denormal for 1e-40. 3.4028236e38 lies just past the point
        // where rounding goes to infinity and not to the largest float.
        const float expected = std::strtof(f, nullptr);
        const float got = r.value.document.meshes.at(0).positions.at(0).z;
        EXPECT_EQ(std::memcmp(&got, &expected, 4), 0) << got << " is not " << expected;
    }
    for (const char* bad : {"+-1", "++1", "+-0"}) {
        ReadResult r = ReadText(std::string("Mesh M {\n1;\n1;2;") + bad + ";;\n0;;\n}\n");
        EXPECT_EQ(r.error, "t.x:4:5: expected a number for a vertex") << bad;  // the header is line 1
        // The same spellings must fail for integers too, which have their own error message; here
        // only the refusal is checked.
        r = ReadText(std::string("AnimTicksPerSecond { ") + bad + "; }\n");
        EXPECT_FALSE(r) << bad;
    }
    const std::pair<const char*, bool> specials[] = {{"-1.#IND00", true},
                                                     {"1.#IND00", false},
                                                     {"-1.#QNAN0", true},
                                                     {"1.#QNAN0", false}};
    for (const auto& [text, negative] : specials) {
        ReadResult r = ReadText(std::string("Mesh M {\n1;\n1;2;") + text + ";;\n0;;\n}\n");
        ASSERT_TRUE(r) << r.error;
        const float got = r.value.document.meshes.at(0).positions.at(0).z;
        EXPECT_TRUE(std::isnan(got)) << text;
        // signbit reads the sign even of a NaN, where a comparison with zero would be false for
        // either sign.
        EXPECT_EQ(std::signbit(got), negative) << text;
    }
}
