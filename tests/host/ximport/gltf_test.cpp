// glTF files through the import channel: the conversions, each shown by a
// small file written here, and hostile files as a table of errors.
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "host/ximport/gltf.h"
#include "host/ximport/import_channel.h"
#include "tests/host/ximport/gltf_builder.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;
using velmora::gltf_test::Builder;
using velmora::gltf_test::Character;
using velmora::gltf_test::json;
using velmora::gltf_test::ReusedKeys;
using velmora::gltf_test::WildCubicSpline;
using velmora::gltf_test::WriteBytes;

// Holds doubles, so the expected positions carry far less rounding error than the float matrices
// they are compared with.
struct Vec {
    double x, y, z;
};
// The glTF side, computed as glTF defines it (right-handed, column vectors).
Vec Rotate(const std::array<double, 4>& q, Vec v) {
    // The quaternion is stored x, y, z, w, so its vector part is the first three and q[3] is w.
    // The result is v + w * t2 + u x t2 with t2 = 2 (u x v), which is a rotation only for a unit
    // quaternion. With q = (0.7071, 0, 0, 0.7071), a quarter turn about x, and v = (0, 1, 0), t2
    // is (0, 0, 1.4142) and the result is (0, 0, 1).
    const Vec u{q[0], q[1], q[2]};
    auto cross = [](Vec a, Vec b) { return Vec{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; };
    const Vec t = cross(u, v);
    const Vec t2{2 * t.x, 2 * t.y, 2 * t.z};
    const Vec c = cross(u, t2);
    return {v.x + q[3] * t2.x + c.x, v.y + q[3] * t2.y + c.y, v.z + q[3] * t2.z + c.z};
}
Vec Add(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

// Takes the point as a row vector with w = 1, so the fourth row of the matrix moves it. Products
// of matrices therefore read child first, then parent.
D3DXVECTOR3 Apply(const D3DXMATRIX& m, D3DXVECTOR3 v) {
    D3DXVECTOR3 out;
    D3DXVec3TransformCoord(&out, &v, &m);
    return out;
}

// Negates only the expected z before comparing, so callers pass the glTF position unmirrored. The
// tolerance is absolute and applies to each component by itself.
void ExpectMirrored(const D3DXVECTOR3& ours, Vec theirs, double tolerance = 1e-6) {
    EXPECT_NEAR(ours.x, theirs.x, tolerance);
    EXPECT_NEAR(ours.y, theirs.y, tolerance);
    EXPECT_NEAR(ours.z, -theirs.z, tolerance);
}

// A GLB file of `text`, its JSON chunk padded with `pad`, and `bin` as its
// BIN chunk (none when null).
std::string Glb(std::string text, char pad, const std::string* bin) {
    while (text.size() % 4) text.push_back(pad);
    // Layout: a 12-byte header (magic, version, total length), then for each chunk its length, its
    // four-letter type and its bytes.
    std::string out = "glTF";
    auto put = [&out](std::size_t v) {
        // GLB integers are little-endian, low byte first: 284 is 0x11C and goes out as 1C 01 00
        // 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(2);
    // 20 is the 12-byte file header and the 8-byte header of the JSON chunk; a BIN chunk adds 8
    // more for its own. The text was padded before this, so its size here is the one written as
    // the chunk's length.
    put(20 + text.size() + (bin ? 8 + bin->size() : 0));
    put(text.size());
    out += "JSON" + text;
    if (bin) {
        // The BIN bytes go in as they are, unlike the text, so the caller has to pad them to a
        // multiple of 4 itself.
        put(bin->size());
        // The explicit length of 4 keeps the NUL that ends the chunk type; built from the bare
        // literal, the string would stop after "BIN" and shift what follows by one byte.
        out += std::string("BIN\0", 4) + *bin;
    }
    return out;
}

// Gives each test its own folder, engine and importer, and sorts the engine's messages into errors
// and warnings. Both lists grow over the whole test, so a test that imports more than once and
// counts messages has to clear them in between. Groups are locals of the test bodies, so they are
// gone before the engine they point to.
class GltfImport : public ::testing::Test {
public:
    void SetUp() override {
        // The process id and the test's name keep tests that run at the same time in separate
        // processes out of each other's files.
        dir = fs::path(::testing::TempDir()) / ("velmora-gltf-" + std::to_string(getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder of the same name may be left from an earlier process that had this id and did
        // not reach TearDown.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // Messages of other levels are dropped. The sink refers to this fixture's vectors, which
        // are declared after the engine.
        engine.SetMessageSink([this](MessageLevel level, const std::string& text) {
            if (level == MessageLevel::Error) errors.push_back(text);
            if (level == MessageLevel::Warning) warnings.push_back(text);
        });
        importer = static_cast<Zyn_XFileImportChannel*>(engine.CreateChannelOfType(dx8::kXFileImportType, 0, 0));
        // A fatal failure in SetUp keeps the test body from running, so the tests use the importer
        // without checking it again.
        ASSERT_NE(importer, nullptr);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Returns the full path, because the importer's messages begin with the path it was given and
    // the tests compare them literally.
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir / name).string();
        WriteBytes(path, bytes);
        return path;
    }
    // Imports `path` into `group`; true on success.
    bool Import(const std::string& path, Orn_ChannelGroup& group) {
        return importer->ImportFile(path.c_str(), &group) != 0;
    }
    // The cast is unchecked, so the caller must know what sits at i. After an import, 0 is the
    // character, 1 its object data, 2 the set it plays and 3 onwards one set for each animation.
    static Zyn_DX8_MatrixInterpolateSet* Set(Orn_ChannelGroup& g, int i) {
        return static_cast<Zyn_DX8_MatrixInterpolateSet*>(g.GetChannel(i));
    }
    // World matrices of the set at `frame` (parents come first).
    static std::vector<D3DXMATRIX> World(Zyn_DX8_MatrixInterpolateSet* set, float frame) {
        // Each world matrix is the local one times the parent's finished world matrix. This works
        // in one pass only because a parent's index is lower than its child's; a child listed
        // first would read past the end of the vector.
        std::vector<D3DXMATRIX> world;
        for (int i = 0; i < set->GetMatrixCount(); ++i) {
            D3DXMATRIX local = set->GetMatrixFromTime(frame, i);
            // A negative parent marks a root, whose local matrix is already its world matrix.
            const int parent = set->GetTrack(i)->parent;
            world.push_back(parent >= 0 ? local * world[static_cast<std::size_t>(parent)] : local);
        }
        return world;
    }

    fs::path dir;
    EngineInterface engine;
    Zyn_XFileImportChannel* importer = nullptr;
    std::vector<std::string> errors, warnings;
};

// The character's channels as an X file gives them, from each way of storing
// the buffer: GLB, a data: URI, an external .bin beside the file.
TEST_F(GltfImport, GlbEmbeddedAndExternalBuffersGiveTheSameCharacter) {
    // One builder supplies all four files, so a difference between the results can only come from
    // how the buffer is stored or the file named.
    const Builder b = Character();
    Write("body.bin", b.bin);
    const std::string files[] = {Write("hero.glb", b.Glb()), Write("hero.gltf", b.Embedded()),
                                 Write("external.gltf", b.Json("body.bin")),
                                 // The content decides, not the name.
                                 Write("named-like-x.x", b.Glb())};
    // Filled by the first file and then compared with the later ones.
    std::vector<D3DXMATRIX> first;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        Orn_ChannelGroup group(&engine);
        // The message list may be empty even when the import fails, so back() is guarded here.
        ASSERT_TRUE(Import(file, group)) << (errors.empty() ? "" : errors.back());
        ASSERT_EQ(group.GetChannelCount(), 4);  // character, object data, its set, "Walk"
        auto* character = static_cast<Zyn_DX8_SkinnedCharacter*>(group.GetChannel(0));
        // The character must point at the very channels that stand in the group, not at others
        // with equal contents.
        EXPECT_EQ(character->GetObjectData(), group.GetChannel(1));
        EXPECT_EQ(character->GetInterpolateSet(), group.GetChannel(2));
        EXPECT_STREQ(group.GetChannel(3)->GetChannelName(), "Walk");
        const dx8::ObjectData& data = character->GetObjectData()->GetData();
        ASSERT_EQ(data.frames.size(), 2u);
        EXPECT_EQ(data.frames[0].name, "hip");
        EXPECT_EQ(data.frames[1].name, "knee");
        EXPECT_EQ(data.frames[1].parent, 0);
        ASSERT_EQ(data.meshes.size(), 1u);
        const dx8::Mesh& mesh = data.meshes[0];
        // Mirrored in z, the triangle turned back round.
        ASSERT_EQ(mesh.positions.size(), 3u);
        // The whole position is compared exactly: negating z involves no rounding.
        EXPECT_EQ(mesh.positions[2], D3DXVECTOR3(0, 1, -1));
        ASSERT_EQ(mesh.faces.size(), 1u);
        // Mirroring one axis reverses the winding of a triangle. Swapping the last two indices, 0
        // 1 2 to 0 2 1, makes it face the way it did before.
        EXPECT_EQ(mesh.faces[0], (std::vector<std::uint32_t>{0, 2, 1}));
        ASSERT_EQ(mesh.skinWeights.size(), 2u);
        EXPECT_EQ(mesh.skinWeights[0].boneName, "hip");
        // Weights are stored by bone, as two parallel lists: the hip holds vertex 0 with weight 1
        // and vertex 2 with 0.5. Vertex 1 is absent because the hip has no share in it.
        EXPECT_EQ(mesh.skinWeights[0].vertexIndices, (std::vector<std::uint32_t>{0, 2}));
        EXPECT_EQ(mesh.skinWeights[0].weights, (std::vector<float>{1.0f, 0.5f}));
        EXPECT_EQ(mesh.skinWeights[1].frameIndex, 1);
        EXPECT_EQ(mesh.skinWeights[1].offset, D3DXMATRIX());
        // Frame 25 is one second in, at 25 frames a second, so the comparison covers the animation
        // and not only the rest pose.
        const std::vector<D3DXMATRIX> world = World(Set(group, 3), 25.0f);
        // The first file is compared with itself, which proves nothing; the three after it must
        // match it with no tolerance.
        if (first.empty()) first = world;
        EXPECT_EQ(world, first);
    }
    // Checked after the loop, so it covers all four imports together.
    EXPECT_TRUE(warnings.empty());
}

// Right-handed to left-handed: every point the glTF file puts at p lands at
// (p.x, p.y, -p.z), at rest and animated, from TRS and from matrices.
TEST_F(GltfImport, HandednessMirrorsEveryPointInZ) {
    // An eighth turn about y: the sine and cosine of 22.5 degrees, half the angle. The knee's
    // rotation below is a quarter turn about x in the same form.
    const std::array<double, 4> hipRotation{0.0, 0.38268343, 0.0, 0.92387953};
    const std::array<double, 4> kneeTurn{0.70710678, 0.0, 0.0, 0.70710678};
    // Each position is given in its parent's space: the knee relative to the hip, the point
    // relative to the knee.
    const Vec hip{1, 2, 3}, knee{0, -1, 0.5}, point{0.3, -0.2, 0.7};
    // Works from the inside out. Knee plus point is (0.3, -1.2, 1.2), the hip's turn makes it
    // (1.0607, -1.2, 0.6364), and adding the hip gives (2.0607, 0.8, 3.6364). The import must
    // therefore put it at z = -3.6364.
    const Vec atRest = Add(hip, Rotate(hipRotation, Add(knee, point)));
    // Here the knee's own turn comes first: the point becomes (0.3, -0.7, -0.2), and the same
    // chain ends at about (1.4243, 0.3, 3).
    const Vec turned = Add(hip, Rotate(hipRotation, Add(knee, Rotate(kneeTurn, point))));

    Builder withMatrix = Character();
    // The hip's transform as one column-major matrix instead of TRS.
    json& node = withMatrix.doc["nodes"][0];
    // Starts as zeros, so m[3], m[7] and m[11], the bottom row of the first three columns, need no
    // assignment.
    std::vector<double> m(16, 0.0);
    for (int c = 0; c < 3; ++c) {
        // Column c of a rotation matrix is where the rotation takes axis c, so turning the three
        // unit vectors yields the matrix without a separate conversion formula.
        const Vec axis = Rotate(hipRotation, {c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0, c == 2 ? 1.0 : 0.0});
        m[static_cast<std::size_t>(4 * c)] = axis.x;
        m[static_cast<std::size_t>(4 * c + 1)] = axis.y;
        m[static_cast<std::size_t>(4 * c + 2)] = axis.z;
    }
    // The fourth column, elements 12 to 15, holds the translation and the closing 1.
    m[12] = hip.x, m[13] = hip.y, m[14] = hip.z, m[15] = 1;
    // A glTF node has either a matrix or separate translation, rotation and scale, so the old
    // members must go before the matrix is set.
    node.erase("translation");
    node.erase("rotation");
    node["matrix"] = m;

    for (const std::string& file : {Write("trs.glb", Character().Glb()), Write("matrix.glb", withMatrix.Glb())}) {
        SCOPED_TRACE(file);
        Orn_ChannelGroup group(&engine);
        ASSERT_TRUE(Import(file, group));
        // The point has to be mirrored too, since it stands for a vertex of the converted mesh,
        // which lives in the left-handed space.
        const D3DXVECTOR3 local(static_cast<float>(point.x), static_cast<float>(point.y), static_cast<float>(-point.z));
        // Index 1 is the knee, whose space the point is in. Channel 2 at frame 0 gives the rest
        // pose, and channel 3 at frame 25 the pose after the knee's quarter turn.
        ExpectMirrored(Apply(World(Set(group, 2), 0.0f)[1], local), atRest);
        ExpectMirrored(Apply(World(Set(group, 3), 25.0f)[1], local), turned);
        // The rest pose of the object data agrees with the interpolate set's.
        const dx8::ObjectData& data = static_cast<Zyn_DX8_ObjectDataChannel*>(group.GetChannel(1))->GetData();
        // Two factors are enough because the hip is a root. With row vectors the knee's matrix
        // comes first; the other order would apply the hip's turn before the knee's offset.
        ExpectMirrored(Apply(data.frames[1].transform * data.frames[0].transform, local), atRest);
    }
}

// Seconds become ticks; STEP holds each value up to the next key's tick,
// where the next one starts (two keys at that tick).
TEST_F(GltfImport, StepKeysBecomePairsAtEachStep) {
    Builder b = Character();
    // The builder's own animation has to go first, so that the channel added next belongs to a new
    // animation 0 and shares no track with old keys.
    b.doc.erase("animations");
    b.Channel(0, 1, "translation", {0.0f, 0.5f, 1.0f}, {0, 0, 0, 1, 0, 0, 2, 0, 0}, "STEP");
    Orn_ChannelGroup group(&engine);
    ASSERT_TRUE(Import(Write("step.glb", b.Glb()), group));
    const dx8::MatrixTrack* track = Set(group, 3)->GetTrack(1);
    // The first key stands alone and each later one becomes two, the old value and the new one at
    // the same tick. Three keys thus give 1 + 2 * 2 = 5.
    ASSERT_EQ(track->translationKeys.size(), 5u);
    // There are 4800 ticks to a second, so 0.5 s is tick 2400 and 1 s is tick 4800.
    const std::uint32_t ticks[] = {0, 2400, 2400, 4800, 4800};
    const float xs[] = {0, 0, 1, 1, 2};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(track->translationKeys[k].tick, ticks[k]);
        EXPECT_EQ(track->translationKeys[k].value.x, xs[k]);
    }
    // With row vectors the translation is in the fourth row, so _41 is x. A frame is 4800 / 25 =
    // 192 ticks, which puts the first step at frame 12.5.
    auto x = [&](float frame) { return Set(group, 3)->GetMatrixFromTime(frame, 1)._41; };
    // Frame 6 is 0.24 s. Interpolating straight from 0 to 1 over the first half second would give
    // 0.48 here, so a plain linear key fails this check.
    EXPECT_FLOAT_EQ(x(6.0f), 0.0f);
    // The largest float below 12.5 must still give the old value and 12.5 itself the new one, so
    // the pair of keys leaves no ramp between them and the later of the two wins at their shared
    // tick.
    EXPECT_FLOAT_EQ(x(std::nextafter(12.5f, 0.0f)), 0.0f);
    EXPECT_FLOAT_EQ(x(12.5f), 1.0f);
    EXPECT_FLOAT_EQ(x(24.9f), 1.0f);
    EXPECT_FLOAT_EQ(x(25.0f), 2.0f);
}

// CUBICSPLINE: the linear keys stay within 1e-4 of the Hermite curve, for
// translations and for (normalised) rotations.
TEST_F(GltfImport, CubicSplineIsSampledWithinTheTolerance) {
    Builder b = Character();
    b.doc.erase("animations");
    // Per key: in-tangent, value, out-tangent.
    const std::vector<float> times = {0.0f, 0.7f, 2.0f};
    // Three vectors to a row, one row for each key. The first row has the in-tangent (0, 0, 0),
    // the value (0, 0, 0) and the out-tangent (3, -2, 1).
    const std::vector<float> moves = {0,  0, 0, 0, 0,  0, 3, -2, 1,   //
                                      -1, 4, 2, 1, 1,  1, 5, 0,  -3,  //
                                      2,  2, 2, 0, -1, 0, 0, 0,  0};
    // The same layout with four components. The values at the keys have unit length, but the curve
    // between them does not, so the normalising below matters.
    const std::vector<float> turns = {0, 0, 0, 0, 0,    0,           0,    1,           0, 2, 0, 0.8f,  //
                                      0, 1, 0, 0, 0,    0.70710678f, 0,    0.70710678f, 1, 0, 0, 0,     //
                                      0, 0, 1, 0, 0.5f, 0.5f,        0.5f, 0.5f,        0, 0, 0, 0};
    b.Channel(0, 1, "translation", times, moves, "CUBICSPLINE");
    b.Channel(0, 1, "rotation", times, turns, "CUBICSPLINE");
    Orn_ChannelGroup group(&engine);
    ASSERT_TRUE(Import(Write("cubic.glb", b.Glb()), group));
    Zyn_DX8_MatrixInterpolateSet* set = Set(group, 3);
    // Computes one component of the exact curve from the same arrays that were written to the
    // file, with no use of the importer's sampling. The width is 3 for translations and 4 for
    // rotations.
    auto hermite = [&](const std::vector<float>& out, int width, double t, int c) {
        // At a time of times[1] or later the second segment is used, up to and including the end
        // at 2 s, so k + 1 never passes the last key. On the shared key both segments give the
        // same value.
        std::size_t k = t < times[1] ? 0 : 1;
        const double span = times[k + 1] - times[k], s = (t - times[k]) / span;
        // Part 0 is the in-tangent, 1 the value and 2 the out-tangent. For rotations, key 1, part
        // 1, component 1 is at (3 * 1 + 1) * 4 + 1 = 17, which holds 0.70710678.
        auto at = [&](std::size_t key, std::size_t part) {
            return static_cast<double>(
                out[(3 * key + part) * static_cast<std::size_t>(width) + static_cast<std::size_t>(c)]);
        };
        const double s2 = s * s, s3 = s2 * s;
        // Tangents are in units per second while s runs from 0 to 1, hence the factor span. A
        // segment uses the out-tangent of its first key and the in-tangent of its second.
        return (2 * s3 - 3 * s2 + 1) * at(k, 1) + span * (s3 - 2 * s2 + s) * at(k, 2) +
               (-2 * s3 + 3 * s2) * at(k + 1, 1) + span * (s3 - s2) * at(k + 1, 0);
    };
    double worstMove = 0, worstTurn = 0;
    // One sample for each millisecond, or 4.8 ticks. Most samples therefore fall between whole
    // ticks, where the linear interpolation is tested and not just the keys.
    for (int step = 0; step <= 2000; ++step) {
        const double t = 2.0 * step / 2000;
        const D3DXMATRIX m = set->GetMatrixFromTime(static_cast<float>(t * 25), 1);
        // Takes no time argument: it gives the rotation belonging to the evaluation just made, so
        // it must follow the GetMatrixFromTime call for the same t.
        const D3DXQUATERNION q = set->GetCurrentSlerpQuaterion(1);
        // The third term adds where the others subtract, because the imported z is the negative of
        // the curve's z.
        worstMove = std::max({worstMove, std::fabs(m._41 - hermite(moves, 3, t, 0)),
                              std::fabs(m._42 - hermite(moves, 3, t, 1)), std::fabs(m._43 + hermite(moves, 3, t, 2))});
        double r[4], length = 0;
        for (int c = 0; c < 4; ++c) {
            r[c] = hermite(turns, 4, t, c);
            length += r[c] * r[c];
        }
        length = std::sqrt(length);
        // Mirroring space in z turns a rotation (x, y, z, w) into (-x, -y, z, w). The division
        // brings the interpolated quaternion back to unit length first.
        const double expected[4] = {-r[0] / length, -r[1] / length, r[2] / length, r[3] / length};
        // A quaternion and its negative are the same rotation. A negative dot product means the
        // two have opposite signs, and without this flip a correct rotation could show an error of
        // up to 2.
        const double sign = expected[0] * q.x + expected[1] * q.y + expected[2] * q.z + expected[3] * q.w < 0 ? -1 : 1;
        const float got[4] = {q.x, q.y, q.z, q.w};
        for (int c = 0; c < 4; ++c) worstTurn = std::max(worstTurn, std::fabs(sign * got[c] - expected[c]));
    }
    EXPECT_LT(worstMove, xi::kCubicTolerance);
    EXPECT_LT(worstTurn, xi::kCubicTolerance);
    RecordProperty("worst_translation", std::to_string(worstMove));
    RecordProperty("worst_rotation", std::to_string(worstTurn));
    RecordProperty("translation_keys", std::to_string(set->GetTrack(1)->translationKeys.size()));
    RecordProperty("rotation_keys", std::to_string(set->GetTrack(1)->rotationKeys.size()));
    // Dense, but not a key per tick; followed closely enough that no
    // warning says otherwise.
    EXPECT_LT(set->GetTrack(1)->translationKeys.size(), 2000u);
    // The streamed text is evaluated only when the check fails, and then there is a first warning
    // to show.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// CUBICSPLINE curves that no linear keys follow within the tolerance: a
// segment gets kMaxCubicPieces keys and no more, and a warning names the
// animation and channel and the error the keys reach. The fuzzer's file
// (tangents of 6e4 on two keys 1000 s apart) once made 774 597 keys, as
// small as it is and padded to 28 KB and 98 KB alike.
TEST_F(GltfImport, WildCubicSplinesGetBoundedKeysAndAWarning) {
    for (const std::size_t padTo : {std::size_t{0}, std::size_t{28} << 10, std::size_t{98} << 10}) {
        SCOPED_TRACE(padTo);
        const std::string file = Write("wild.glb", WildCubicSpline(padTo).Glb());
        if (padTo) {
            // Allows for the parts of the file whose size is not matched exactly to the requested
            // one, such as chunk padding.
            EXPECT_NEAR(static_cast<double>(fs::file_size(file)), static_cast<double>(padTo), 64.0);
        }
        // Warnings add up over the loop, and the count below is meant for this import alone.
        warnings.clear();
        Orn_ChannelGroup group(&engine);
        ASSERT_TRUE(Import(file, group)) << errors.back();
        const dx8::MatrixTrack* knee = Set(group, 3)->GetTrack(1);
        // Pieces laid end to end have one more end than there are pieces, so the one segment
        // between two keys ends up with kMaxCubicPieces + 1 keys.
        EXPECT_EQ(knee->rotationKeys.size(), xi::kMaxCubicPieces + 1);
        ASSERT_EQ(warnings.size(), 1u);
        const std::string prefix =
            file + ": animation 0 'Spin', channel 0: its CUBICSPLINE rotation curve is followed only within ";
        // Searching backwards from position 0 can match only at the very start, so this is a test
        // for a prefix. It must hold before substr below cuts at the prefix's length.
        ASSERT_EQ(warnings[0].rfind(prefix, 0), 0u) << warnings[0];
        // The number comes directly after the prefix; stod stops at the comma that follows it.
        const double reached = std::stod(warnings[0].substr(prefix.size()));
        // A warning with an error inside the tolerance would contradict itself, so the reported
        // figure must lie above it.
        EXPECT_GT(reached, xi::kCubicTolerance);
        EXPECT_LE(reached, 2.0);  // rotations, normalised, differ by at most 2 in a component
        EXPECT_NE(warnings[0].find(", not 0.0001: segment 0 needs more keys than a segment gets (at most 256, one a "
                                   "tick)"),
                  std::string::npos)
            << warnings[0];
    }
    // Scale keys whose tangent is 1e30 over 800 000 s: the same bound, the
    // error told as it is.
    Builder b = Character();
    b.doc.erase("animations");
    // 800 000 s is 3.84e9 ticks, which still fits a 32-bit tick (up to about 4.29e9). The curve
    // swings to roughly 0.148 * 800 000 * 1e30, about 1.2e35, which a float can still hold.
    b.Channel(0, 0, "scale", {0.0f, 800000.0f}, {0, 0, 0, 1, 1, 1, 1e30f, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0},
              "CUBICSPLINE");
    const std::string file = Write("scale.glb", b.Glb());
    warnings.clear();
    Orn_ChannelGroup group(&engine);
    ASSERT_TRUE(Import(file, group)) << errors.back();
    EXPECT_EQ(Set(group, 3)->GetTrack(0)->scaleKeys.size(), xi::kMaxCubicPieces + 1);
    ASSERT_EQ(warnings.size(), 1u);
    // This animation was made without a name, so the message gives only its index, unlike 'Spin'
    // above. Scales are not normalised, so no upper limit is set on the reported error.
    EXPECT_EQ(warnings[0].rfind(file + ": animation 0, channel 0: its CUBICSPLINE scale curve is followed only within ",
                                0),
              0u)
        << warnings[0];
}

// Keys read again and again: every channel of many joints sharing one
// sampler. What fits the budget reads; a file that would build far more than
// its size (2^22 bytes and 16 a byte) is refused, saying so.
TEST_F(GltfImport, ReusedDataIsBoundedByTheBudget) {
    {
        // Sharing a sampler is allowed in itself: this file must load, and its last joint, index
        // 19, must have all 100 keys of its own.
        const Builder fits = ReusedKeys(20, 100);
        Orn_ChannelGroup group(&engine);
        ASSERT_TRUE(Import(Write("fits.glb", fits.Glb()), group)) << errors.back();
        EXPECT_EQ(Set(group, 2)->GetTrack(19)->rotationKeys.size(), 100u);
    }
    const Builder b = ReusedKeys(300, 1500);
    const std::string file = Write("reused.glb", b.Glb());
    // Keeps the file small enough for the budget to matter: under 128 KiB, the allowance of 4 MiB
    // and 16 for each byte stays below 6 MiB.
    EXPECT_LT(fs::file_size(file), 128u << 10);
    errors.clear();
    Orn_ChannelGroup group(&engine);
    EXPECT_FALSE(Import(file, group));
    // A refusal must leave nothing half built in the group, even though it comes in the middle of
    // reading the animation.
    EXPECT_EQ(group.GetChannelCount(), 0);
    ASSERT_EQ(errors.size(), 1u);
    // The buffer is the GLB's own BIN chunk and so already part of the file's size; nothing is
    // added for it here.
    const std::size_t limit = xi::kBaseBytes + xi::kBytesPerByte * static_cast<std::size_t>(fs::file_size(file));
    // The prefix stops before the channel's number, since which channel crosses the limit depends
    // on how much each one is charged.
    EXPECT_EQ(errors[0].rfind(file + ": animation 0, channel ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(": the file asks for more than " + std::to_string(limit) +
                             " bytes of memory in all (4 MiB and 16 for each byte of it and its buffers)"),
              std::string::npos)
        << errors[0];
}

// The JSON text as RFC 8259 has it: escapes decoded (names with accents and
// characters beyond the basic plane), a byte order mark before it, numbers
// of any form where a number belongs, members of no interest skipped, the
// last of two members of one name taken.
TEST_F(GltfImport, JsonTextIsReadAsWritten) {
    Builder b = Character();
    // A name that occurs once in the text, so that it can be found and replaced by one with
    // escapes further down.
    b.doc["nodes"][1]["name"] = "KNEE";
    // Nested objects, lists and each kind of plain value inside a member the reader has no use
    // for: it must pass over them and find the next member correctly.
    b.doc["nodes"][0]["extras"] = {{"deep", {{"list", {1, 2.5e-3, -0.0, nullptr, true, "text"}}}}};
    b.doc["extensionsUsed"] = {"KHR_materials_unlit"};
    std::string text = b.Embedded();
    // Escapes as a writer may write them, which the JSON library does not.
    text.replace(text.find("\"KNEE\""), 6, R"("kn\u00e9e \ud83d\ude00 \"\/\\")");
    // The member appears twice with different values, so the result depends on the later one being
    // taken, and 0e0 has to be accepted as the index 0.
    text.replace(text.find("\"scene\":0"), 9, "\"scene\":1,\"scene\":0e0");
    // The byte order mark is followed by white space, and more comes after the closing brace; none
    // of it may count as stray text.
    const std::string file = Write("forms.gltf", "\xEF\xBB\xBF\n  " + text + "\n");
    Orn_ChannelGroup group(&engine);
    ASSERT_TRUE(Import(file, group)) << errors.back();
    EXPECT_STREQ(Set(group, 2)->GetMatrixName(1),
                 "kn\xC3\xA9"
                 "e \xF0\x9F\x98\x80 \"/\\");
    EXPECT_STREQ(Set(group, 2)->GetMatrixName(0), "hip");
    // A GLB's JSON chunk padded with NUL bytes, as some writers pad it.
    Builder padded = Character();
    // The Glb helper pads only the text, so the buffer is brought to a multiple of 4 here.
    std::string bin = padded.bin;
    while (bin.size() % 4) bin.push_back('\0');
    std::string json = padded.Json("");
    // If the text already had a length divisible by 4, no NUL would be added and nothing tested.
    // Two spaces force two bytes of padding.
    if (json.size() % 4 == 0) json += "  ";
    Orn_ChannelGroup glb(&engine);
    ASSERT_TRUE(Import(Write("padded.glb", Glb(json, '\0', &bin)), glb)) << errors.back();
    EXPECT_EQ(glb.GetChannelCount(), 4);
}

// One interpolate set per animation, named after it; "#NAME" picks the one
// the character plays, an unknown name is refused with the names there are.
TEST_F(GltfImport, SeveralAnimationsAndChoosingOneByName) {
    Builder b = Character();
    // Animation 1 does not exist yet; this adds it, moving the hip (node 0) in z from 3 to 9 over
    // two seconds.
    b.Channel(1, 0, "translation", {0.0f, 2.0f}, {1, 2, 3, 1, 2, 9});
    b.doc["animations"][1]["name"] = "Run";
    const std::string file = Write("hero.glb", b.Glb());
    std::vector<std::string> names;
    EXPECT_EQ(xi::ListAnimations(file, names).error, "");
    EXPECT_EQ(names, (std::vector<std::string>{"Walk", "Run"}));

    // Both groups stay alive together, because the tracks of one import are compared with those of
    // the other below.
    Orn_ChannelGroup first(&engine), chosen(&engine);
    ASSERT_TRUE(Import(file, first));
    // Character, object data and the set it plays, then one set for each of the two animations.
    ASSERT_EQ(first.GetChannelCount(), 5);
    EXPECT_STREQ(first.GetChannel(2)->GetChannelName(), "Walk");
    EXPECT_STREQ(first.GetChannel(4)->GetChannelName(), "Run");
    // With no name chosen the character plays the first animation, so its own set and the first
    // listed one hold equal tracks.
    EXPECT_EQ(Set(first, 2)->GetTracks(), Set(first, 3)->GetTracks());
    ASSERT_TRUE(Import(file + "#Run", chosen));
    EXPECT_STREQ(chosen.GetChannel(2)->GetChannelName(), "Run");
    // Choosing "Run" changes which tracks the character's set gets: they equal those at channel 4
    // of the plain import.
    EXPECT_EQ(Set(chosen, 2)->GetTracks(), Set(first, 4)->GetTracks());
    // "Run" has no rotation channel, so the hip's rotation reports 0 here although its translation
    // lasts two seconds.
    EXPECT_EQ(Set(chosen, 2)->GetHighestFrameOfQueternion(0), 0u);

    Orn_ChannelGroup none(&engine);
    // Names are matched by case, so "run" does not find "Run".
    EXPECT_FALSE(Import(file + "#run", none));
    EXPECT_EQ(none.GetChannelCount(), 0);
    ASSERT_FALSE(errors.empty());
    // The message begins with the path without the "#run" part.
    EXPECT_EQ(errors.back(), file + ": no animation named 'run'; the file holds 'Walk', 'Run'");
    // A file whose own name holds the '#' is that file.
    const std::string odd = Write("odd#Run.glb", b.Glb());
    Orn_ChannelGroup plain(&engine);
    ASSERT_TRUE(Import(odd, plain));
    // The file does hold a "Run", so getting "Walk" shows that the end of the file's name was not
    // taken as a choice.
    EXPECT_STREQ(plain.GetChannel(2)->GetChannelName(), "Walk");
}

// Channels of a node that is no joint, and morph-target weights, are left
// out with a notice; the joints' channels still count.
TEST_F(GltfImport, NonJointNodesAndMorphWeightsAreIgnoredWithANotice) {
    Builder b = Character();
    // Node returns the new node's index. It is 3 here, as the expected message shows, because the
    // character already has nodes 0 to 2.
    const int prop = b.Node({{"name", "sword"}});
    b.doc["scenes"][0]["nodes"].push_back(prop);
    b.Channel(0, prop, "translation", {0.0f, 1.0f}, {0, 0, 0, 5, 5, 5});
    // Node 2 is the mesh's node, which is no joint either, but weights get a notice of their own
    // and not the one about nodes.
    b.Channel(0, 2, "weights", {0.0f, 1.0f}, {0, 1});
    const std::string file = Write("notices.glb", b.Glb());
    Orn_ChannelGroup group(&engine);
    ASSERT_TRUE(Import(file, group));
    // Compares the whole list, so the order of the notices and the absence of further ones are
    // checked too.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            file + ": animation 0 'Walk': node 3 'sword' is animated but is no joint of the skin; "
                                   "its channels are ignored",
                            file + ": animation 0 'Walk': morph-target weights are ignored"}));
    // The sword must not gain a track: only hip and knee have one.
    EXPECT_EQ(Set(group, 3)->GetMatrixCount(), 2);
    EXPECT_EQ(Set(group, 3)->GetTrack(1)->rotationKeys.size(), 2u);
}

// Frames are the joints and the nodes above them (as an exporter's armature
// node), in depth-first order; nodes that hold no joint are no frames.
TEST_F(GltfImport, NodesAboveTheJointsAreFramesToo) {
    Builder b = Character();
    // The new node takes node 0, the hip, as its child, so the hip is no longer a root.
    const int armature = b.Node({{"name", "Armature"}, {"translation", {0.0, 0.0, 10.0}}, {"children", {0}}});
    const int lamp = b.Node({{"name", "lamp"}});
    // Replaces the root list, so the hip is reached only through the armature. The lamp comes
    // first on purpose: it must not take frame 0.
    b.doc["scenes"][0]["nodes"] = {lamp, armature, 2};
    Orn_ChannelGroup group(&engine);
    ASSERT_TRUE(Import(Write("armature.glb", b.Glb()), group));
    Zyn_DX8_MatrixInterpolateSet* set = Set(group, 2);
    ASSERT_EQ(set->GetMatrixCount(), 3);
    EXPECT_STREQ(set->GetMatrixName(0), "Armature");
    EXPECT_STREQ(set->GetMatrixName(1), "hip");
    // The armature comes last but one in the file yet is frame 0, so the joints move to frames 1
    // and 2 and the parent indices have to follow.
    EXPECT_EQ(set->GetTrack(1)->parent, 0);
    EXPECT_EQ(set->GetTrack(2)->parent, 1);
    // The armature's z of 10 and the hip's 3 add up to 13, which the mirroring turns into -13.
    EXPECT_FLOAT_EQ(World(set, 0.0f)[1]._43, -13.0f);
}

// Hostile and broken files: each refused with what and where, nothing left
// in the group.
TEST_F(GltfImport, BrokenFilesAreRefusedWithWhatAndWhere) {
    // One row of the table: how to make the file and what the import must say about it.
    struct Case {
        const char* name;
        // Gets the fixture, for writing into its folder, and a fresh character it may change as it
        // likes.
        std::function<std::string(GltfImport&, Builder&)> make;  // the file's path
        // Only the beginning of the message is compared, so a row can stop early, as at "JSON byte
        // ", where the exact offset is not fixed.
        std::string message;                                     // after "PATH: "
    };
    auto glb = [](GltfImport& t, Builder& b) { return t.Write("case.glb", b.Glb()); };
    // Leaves the character as it is and changes only where the JSON says its buffer is.
    auto gltf = [](const std::string& uri) {
        return [uri](GltfImport& t, Builder& b) { return t.Write("case.gltf", b.Json(uri)); };
    };
    // Applies a change to the JSON document and then writes a GLB. The captures are copies, since
    // the returned function is called only in the loop, after the arguments of this call are gone.
    auto edit = [glb](std::function<void(Builder&)> change) {
        return [glb, change](GltfImport& t, Builder& b) {
            change(b);
            return glb(t, b);
        };
    };
    // Built when the test runs, because some messages contain the fixture's folder. The loop
    // recreates that folder under the same path, so they stay right.
    const Case cases[] = {
        {"no skin", edit([](Builder& b) { b.doc.erase("skins"); }),
         "the file has no skin (a character needs one, with its joints)"},
        {"accessor out of bounds", edit([](Builder& b) { b.doc["accessors"][0]["count"] = 4; }),
         "accessor 0 (node 2 'body', mesh 0 primitive 0 POSITION) reaches past the end of its buffer view (4 "
         "elements of 12 bytes from byte 0, the view has 36)"},
        {"accessor of the wrong type", edit([](Builder& b) { b.doc["accessors"][0]["type"] = "VEC2"; }),
         "accessor 0 (node 2 'body', mesh 0 primitive 0 POSITION) is VEC2, expected VEC3"},
        {"accessor of the wrong components",
         edit([](Builder& b) { b.doc["animations"][0]["samplers"][0]["input"] = 2; }),
         "accessor 2 (animation 0 'Walk', channel 0 key times) is VEC4, expected SCALAR"},
        {"accessor that does not exist", edit([](Builder& b) { b.doc["animations"][0]["samplers"][0]["output"] = 99; }),
         "accessor 99 (animation 0 'Walk', channel 0 rotation values) does not exist"},
        {"sparse accessor", edit([](Builder& b) {
             b.doc["accessors"][0]["sparse"] = {{"count", 1},
                                                {"indices", {{"bufferView", 3}, {"componentType", 5123}}},
                                                {"values", {{"bufferView", 0}}}};
         }),
         "accessor 0 (node 2 'body', mesh 0 primitive 0 POSITION) is sparse, which is not supported"},
        {"view past its buffer", edit([](Builder& b) { b.doc["bufferViews"][1]["byteOffset"] = 100000; }),
         "accessor 1 (node 2 'body', mesh 0 primitive 0 JOINTS_0): its buffer view 1 reaches past the end of "
         "buffer 0 (284 bytes)"},
        {"missing buffer", gltf("gone.bin"),
         "buffer 0 ('gone.bin') cannot be read: " + (dir / "gone.bin").string() +
             ": cannot open the file: No such file or directory"},
        {"URI up out of the folder", gltf("../secret.bin"),
         "buffer 0: the URI '../secret.bin' points outside the file's folder"},
        {"URI up, percent-encoded", gltf("%2E%2E/secret.bin"),
         "buffer 0: the URI '%2E%2E/secret.bin' points outside the file's folder"},
        {"absolute URI", gltf("/etc/passwd"), "buffer 0: the URI '/etc/passwd' points outside the file's folder"},
        {"file URI", gltf("file:///etc/passwd"),
         "buffer 0: the URI 'file:///etc/passwd' points outside the file's folder"},
        {"symbolic link out of the folder",
         [](GltfImport& t, Builder& b) {
             // The URI is an ordinary name inside the folder; only following the link shows that
             // it leads out, so a check of the text alone would let it through.
             fs::create_symlink("/etc/hostname", t.dir / "link.bin");
             return t.Write("case.gltf", b.Json("link.bin"));
         },
         "buffer 0: the URI 'link.bin' points outside the file's folder"},
        {"buffer that is a folder",
         [](GltfImport& t, Builder& b) {
             // The name exists and lies inside the folder, so the refusal has to come from the
             // kind of file it is.
             fs::create_directory(t.dir / "dir.bin");
             return t.Write("case.gltf", b.Json("dir.bin"));
         },
         "buffer 0 ('dir.bin') cannot be read: " + (dir / "dir.bin").string() + ": not a regular file"},
        {"truncated GLB", [](GltfImport& t, Builder& b) { return t.Write("case.glb", b.Glb().substr(0, 60)); },
         "byte 8: the GLB header gives a length of"},
        {"GLB version 1",
         [](GltfImport& t, Builder& b) {
             std::string bytes = b.Glb();
             // Byte 4 is the low byte of the little-endian version, so the version becomes 1 and
             // the rest of the file stays as it was.
             bytes[4] = 1;
             return t.Write("case.glb", bytes);
         },
         "byte 4: GLB version 1 (only 2 is read)"},
        {"deep JSON", [](GltfImport& t, Builder&) { return t.Write("case.gltf", "{\"a\":" + std::string(100, '[')); },
         "JSON byte 68: nested deeper than 64"},
        {"not JSON", [](GltfImport& t, Builder&) { return t.Write("case.gltf", "{ nope"); },
         "JSON byte 2: expected a member name in quotes"},
        {"not an object", [](GltfImport& t, Builder&) { return t.Write("case.gltf", "{}"); },
         "no 'asset' object with a 'version' (not a glTF 2.0 file)"},
        {"text after the object", [](GltfImport& t, Builder& b) { return t.Write("case.gltf", b.Embedded() + " {}"); },
         "JSON byte "},
        {"unterminated string",
         [](GltfImport& t, Builder& b) {
             const std::string text = b.Embedded();
             // Cuts the text after "hi", so it ends inside a string with no closing quote.
             return t.Write("case.gltf", text.substr(0, text.find("hip") + 2));
         },
         "JSON byte "},
        {"unknown escape",
         [](GltfImport& t, Builder& b) {
             std::string text = b.Embedded();
             // Puts \i into the name, which is not among JSON's escapes.
             return t.Write("case.gltf", text.replace(text.find("hip"), 3, "h\\ip"));
         },
         "JSON byte "},
        {"lone surrogate",
         [](GltfImport& t, Builder& b) {
             std::string text = b.Embedded();
             return t.Write("case.gltf", text.replace(text.find("\"hip\""), 5, R"("\udc00")"));
         },
         "JSON byte "},
        {"glTF 1", edit([](Builder& b) { b.doc["asset"]["version"] = "1.0"; }),
         "glTF version '1.0' (only 2.x is read)"},
        {"accessor without a count", edit([](Builder& b) { b.doc["accessors"][0].erase("count"); }),
         "accessor 0 has no 'count'"},
        {"index that is text", edit([](Builder& b) { b.doc["nodes"][2]["mesh"] = "zero"; }),
         "node 2: 'mesh' is not an index (JSON byte "},
        {"index with a fraction", edit([](Builder& b) { b.doc["nodes"][2]["mesh"] = 0.5; }),
         "node 2: 'mesh' is not an index (JSON byte "},
        {"unknown accessor type", edit([](Builder& b) { b.doc["accessors"][0]["type"] = "VEC5"; }),
         "accessor 0: unknown type 'VEC5'"},
        {"odd byte stride", edit([](Builder& b) { b.doc["bufferViews"][0]["byteStride"] = 6; }),
         "buffer view 0: its byte stride 6 is not a multiple of 4 from 4 to 252"},
        {"data: URI that is no base64", gltf("data:application/octet-stream;base64,AAAA@AAA"),
         "buffer 0: its data: URI is not base64 (character 4)"},
        {"data: URI that is no base64 at all", gltf("data:application/octet-stream,AAAA"),
         "buffer 0: its data: URI is not base64"},
        {"data: URI shorter than the buffer", gltf("data:application/octet-stream;base64,AAAA"),
         "buffer 0: it holds 3 bytes, its byte length is 284"},
        {"GLB without its BIN chunk",
         [](GltfImport& t, Builder& b) { return t.Write("case.glb", Glb(b.Json(""), ' ', nullptr)); },
         "buffer 0: the GLB file has no BIN chunk to hold it"},
        {"GLB buffer longer than its BIN chunk",
         [](GltfImport& t, Builder& b) {
             std::string glb = b.Glb();
             // The closing brackets tie the match to the end of an array, and the search runs from
             // the back, so the buffer's own length is changed and not that of a view.
             const std::string length = "\"byteLength\":" + std::to_string(b.bin.size()) + "}]";
             const std::string longer = "\"byteLength\":" + std::to_string(b.bin.size() + 4) + "}]";
             // The patch is made in the finished file. Only a replacement of equal length (284 to
             // 288) leaves the chunk lengths and the total in the header correct, so that the
             // buffer's length is the one thing wrong.
             EXPECT_EQ(length.size(), longer.size());
             return t.Write("case.glb", glb.replace(glb.rfind(length), length.size(), longer));
         },
         "buffer 0: its byte length 288 is more than the BIN chunk's 284 bytes"},
        {"node cycle", edit([](Builder& b) { b.doc["nodes"][1]["children"] = {0}; }), "node 0 is its own ancestor"},
        {"joint that does not exist", edit([](Builder& b) {
             // The character has only nodes 0 to 2, so joint 7 names nothing, while joint 0 before
             // it is fine.
             b.doc["skins"][0]["joints"] = {0, 7};
         }),
         "skin joint 7 does not exist"},
        {"vertex of a joint the skin lacks", edit([](Builder& b) { b.doc["skins"][0]["joints"] = {0}; }),
         "node 2 'body', mesh 0 primitive 0: vertex 1 names joint 1 of a skin with 1"},
        {"negative key time",
         [](GltfImport& t, Builder& b) {
             b.doc.erase("animations");
             // The upper bound in the message comes from 32-bit ticks: 894784.853125 s * 4800 is
             // 4294967295, the largest there is.
             b.Channel(0, 0, "scale", {-1.0f, 1.0f}, {1, 1, 1, 2, 2, 2});
             return t.Write("case.glb", b.Glb());
         },
         "animation 0, channel 0: key 0 has the time -1.000000 s, outside 0 to 894784.853125 s"},
        {"key times going back",
         [](GltfImport& t, Builder& b) {
             b.doc.erase("animations");
             // The second key's time, 0.5, is below the first's, 1.0; both are within the range,
             // so only their order is at fault.
             b.Channel(0, 0, "scale", {1.0f, 0.5f}, {1, 1, 1, 2, 2, 2});
             return t.Write("case.glb", b.Glb());
         },
         "animation 0, channel 0: key 1 comes before key 0"},
        {"CUBICSPLINE with too few values",
         [](GltfImport& t, Builder& b) {
             b.doc.erase("animations");
             // Each CUBICSPLINE key needs an in-tangent, a value and an out-tangent, so two keys
             // take six vectors, and two are given.
             b.Channel(0, 0, "scale", {0.0f, 1.0f}, {1, 1, 1, 2, 2, 2}, "CUBICSPLINE");
             return t.Write("case.glb", b.Glb());
         },
         "animation 0, channel 0: 2 key times but 2 output values (CUBICSPLINE needs 6)"},
        {"rotation of no length",
         [](GltfImport& t, Builder& b) {
             b.doc.erase("animations");
             // A quaternion of zeros cannot be normalised and describes no rotation.
             b.Channel(0, 0, "rotation", {0.0f}, {0, 0, 0, 0});
             return t.Write("case.glb", b.Glb());
         },
         "animation 0, channel 0: rotation key 0 has no length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the folder each time, so that a link, folder or file made by one case cannot
        // decide the outcome of the next.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The cases edit the builder, so each starts from an unchanged character.
        Builder b = Character();
        const std::string path = c.make(*this, b);
        errors.clear();
        Orn_ChannelGroup group(&engine);
        EXPECT_FALSE(Import(path, group));
        EXPECT_EQ(group.GetChannelCount(), 0);
        // Exactly one error: a failure reported a second time on its way out would show here.
        ASSERT_EQ(errors.size(), 1u);
        // Tests for a prefix: the error must begin with the path and the expected text, and
        // anything may follow.
        EXPECT_EQ(errors[0].rfind(path + ": " + c.message, 0), 0u) << errors[0];
        // One importer serves all cases, so this also shows that its last error is replaced by
        // each new failure.
        EXPECT_EQ(importer->GetLastError(), errors[0]);
    }
}

// The file itself: the X reader's rules and messages (regular files only, the
// size limit before anything is read).
TEST_F(GltfImport, FileLimitsAreTheXReaders) {
    // Opening a pipe for reading normally waits until someone writes to it, and nobody does here.
    // The reader must refuse it by its type, or the test would hang.
    const std::string fifo = (dir / "pipe.glb").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Orn_ChannelGroup group(&engine);
    EXPECT_FALSE(Import(fifo, group));
    EXPECT_EQ(importer->GetLastError(), fifo + ": not a regular file");
    const std::string big = Write("big.glb", Character().Glb());
    std::string bytes;
    velmora::xfile::ReadOptions options;
    options.maxFileBytes = 100;
    // Calls the file reader directly in order to pass a limit of its own. The message gives the
    // true size, which is known without reading the contents.
    EXPECT_EQ(velmora::xfile::ReadFileBytes(big, bytes, options).error,
              big + ": too large (" + std::to_string(fs::file_size(big)) + " bytes, limit 100)");
    EXPECT_TRUE(bytes.empty());
    // External buffers count against the same limit.
    Builder b = Character();
    Write("body.bin", b.bin);
    options.maxFileBytes = 100;
    // The JSON text is passed in memory, and hero.gltf is never written in this test: its path
    // serves to find body.bin beside it and to begin the message.
    EXPECT_EQ(xi::ReadGltf(b.Json("body.bin"), (dir / "hero.gltf").string(), options).error,
              (dir / "hero.gltf").string() + ": buffer 0 ('body.bin') cannot be read: " + (dir / "body.bin").string() +
                  ": too large (" + std::to_string(b.bin.size()) + " bytes, limit 100)");
}

}  // namespace
