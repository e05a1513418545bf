// FBX and COLLADA files through ReadCharacter and the assimp reader program:
// Blender's exports of the sample against the sample's own X files and
// against three.js's loaders, assimp's pivot helpers folded, hostile files,
// and a reader that crashes, hangs or lies, which the caller survives.
//
// The fixtures (data/*.gz, made by data/make_assimp_fixtures.py) are unpacked
// into a temporary folder first.
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>

#include "host/ximport/assimp.h"
#include "host/ximport/assimp_wire.h"
#include "host/ximport/formats.h"
#include "host/ximport/import_channel.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;
namespace wire = velmora::ximport::wire;

const std::string kData = VELMORA_SOURCE_DIR "/tests/host/ximport/data/";

std::string Unpacked(const std::string& name) {
    gzFile in = gzopen((kData + name + ".gz").c_str(), "rb");
    if (!in) return {};
    std::string bytes;
    char buffer[1 << 16];
    for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    gzclose(in);
    return bytes;
}

class Folder {
public:
    Folder() {
        path_ = fs::path(::testing::TempDir()) / ("velmora-assimp-" + std::to_string(getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Folder() { fs::remove_all(path_); }
    std::string Write(const std::string& name, std::string_view bytes) const {
        const std::string path = (path_ / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string Script(const std::string& name, const std::string& body) const {
        const std::string path = Write(name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

private:
    fs::path path_;
};

xi::Character Read(const std::string& path) {
    xi::Character c;
    const velmora::Status status = xi::ReadCharacter(path, c);
    EXPECT_TRUE(status) << status.error;
    return c;
}

xi::Character Sample(const std::string& name) { return Read(VELMORA_SOURCE_DIR "/examples/sample/" + name); }

std::vector<std::uint32_t> KeyTicks(const std::vector<dx8::MatrixTrack>& tracks) {
    std::vector<std::uint32_t> ticks;
    for (const auto& t : tracks) {
        for (const auto& k : t.rotationKeys) ticks.push_back(k.tick);
        for (const auto& k : t.translationKeys) ticks.push_back(k.tick);
        for (const auto& k : t.scaleKeys) ticks.push_back(k.tick);
    }
    std::sort(ticks.begin(), ticks.end());
    ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());
    return ticks;
}

D3DXVECTOR3 Minus(const D3DXVECTOR3& a, const D3DXVECTOR3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

std::map<std::string, std::size_t> ByName(const std::vector<dx8::MatrixTrack>& tracks) {
    std::map<std::string, std::size_t> out;
    for (std::size_t i = 0; i < tracks.size(); ++i) out.emplace(tracks[i].name, i);
    return out;
}

// The largest distance between two skeletons' world poses, bone by bone
// (the bones both have), at each of `ticks`: the joints' positions, and the
// axes of each bone's frame, scaled to `size`. An exporter may turn a bone's
// own axes (Blender points each bone at its child): the turn each bone has
// in the rest poses (`ourRest`, `theirRest`) is taken out first.
struct Worst {
    double distance = 0;
    std::string where;
    std::size_t bones = 0;
};
Worst Compare(const std::vector<dx8::MatrixTrack>& ours, const std::vector<dx8::MatrixTrack>& theirs,
              const std::vector<dx8::MatrixTrack>& ourRest, const std::vector<dx8::MatrixTrack>& theirRest,
              const std::vector<std::uint32_t>& ticks, double size) {
    Worst worst;
    const auto names = ByName(theirs);
    const auto restNames = ByName(theirRest);
    const auto ourRestWorld = xi::WorldMatrices(ourRest, 0), theirRestWorld = xi::WorldMatrices(theirRest, 0);
    // Per bone of ours: the turn T with ours = T theirs (row vectors).
    std::vector<D3DXMATRIX> turn(ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        D3DXMatrixIdentity(&turn[i]);
        auto it = restNames.find(ours[i].name);
        if (it == restNames.end() || i >= ourRest.size()) continue;
        D3DXMATRIX a = ourRestWorld[i], b = theirRestWorld[it->second], inverse;
        for (int r = 0; r < 3; ++r) a.m[3][r] = b.m[3][r] = 0;
        D3DXMatrixInverse(&inverse, nullptr, &b);
        turn[i] = a * inverse;
    }
    for (std::uint32_t tick : ticks) {
        const auto a = xi::WorldMatrices(ours, tick), b = xi::WorldMatrices(theirs, tick);
        worst.bones = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            auto it = names.find(ours[i].name);
            if (it == names.end()) continue;
            ++worst.bones;
            const D3DXMATRIX expected = turn[i] * b[it->second];
            // Without rest poses, positions only.
            for (int r = ourRest.empty() ? 3 : 0; r < 4; ++r)
                for (int c = 0; c < 3; ++c) {
                    const double d = std::fabs(a[i].m[r][c] - expected.m[r][c]) * (r < 3 ? size : 1.0);
                    if (d > worst.distance) {
                        worst.distance = d;
                        worst.where = ours[i].name + " at tick " + std::to_string(tick) + ", m" +
                                      std::to_string(r + 1) + std::to_string(c + 1);
                    }
                }
        }
    }
    return worst;
}

struct Fixture {
    const char* file;
    const char* format;
    std::vector<std::string> conversions;
    std::vector<std::pair<std::string, std::string>> motions;  // the file's animation, the sample's motion
    const char* oracleKind;
};

const Fixture kFixtures[] = {
    {"sample_metres_yup.fbx",
     "FBX 7400 (binary)",
     {"mirrored z: right-handed to left-handed"},
     {{"skeleton|walk", "walk.x"}, {"skeleton|wave", "wave.x"}},
     "fbx"},
    {"sample_centimetres_yup.fbx",
     "FBX 7400 (binary)",
     {"centimetres to metres (x 0.01)", "mirrored z: right-handed to left-handed"},
     {{"skeleton|idle", "idle.x"}},
     "fbx"},
    {"sample_centimetres_zup.fbx",
     "FBX 7400 (binary)",
     {"centimetres to metres (x 0.01)", "z up to y up", "mirrored z: right-handed to left-handed"},
     {{"skeleton|walk", "walk.x"}},
     "fbx"},
    {"sample_zup.dae",
     "COLLADA 1.4.1",
     {"z up to y up", "mirrored z: right-handed to left-handed"},
     {{"skeleton_skeleton", "wave.x"}},
     "collada"},
};

class BlenderExports : public ::testing::TestWithParam<Fixture> {};

// Every take of each file gives the sample's world poses at its keys, bone
// by bone, and its rest pose is the sample's: units, axes and the mirror
// each applied once.
TEST_P(BlenderExports, GiveTheSamplesPosesAtEveryKey) {
    const Fixture& f = GetParam();
    Folder folder;
    const std::string path = folder.Write(f.file, Unpacked(f.file));
    const xi::Character ours = Read(path);
    EXPECT_EQ(ours.format, f.format);
    EXPECT_EQ(ours.units, "metres");
    EXPECT_EQ(ours.conversions, f.conversions);
    const xi::Character character = Sample("character.x");
    const double size = xi::SkeletonSize(character.frames);
    const double tolerance = 1e-4 * size;
    // The rest pose: positions only (the turns are taken from it).
    const Worst rest = Compare(ours.frames, character.frames, {}, {}, {0}, size);
    EXPECT_EQ(rest.bones, character.frames.size());
    EXPECT_LE(rest.distance, tolerance) << "rest pose: " << rest.where;
    ASSERT_EQ(ours.animations.size(), f.motions.size());
    for (std::size_t a = 0; a < f.motions.size(); ++a) {
        SCOPED_TRACE(f.motions[a].first);
        EXPECT_EQ(ours.animations[a].name, f.motions[a].first);
        const xi::Character motion = Sample(f.motions[a].second);
        ASSERT_EQ(motion.animations.size(), 1u);
        const std::vector<std::uint32_t> ticks = KeyTicks(ours.animations[a].tracks);
        EXPECT_EQ(ticks.back(), xi::LastTick(motion.animations[0].tracks));
        EXPECT_GT(ticks.size(), 20u);
        const Worst worst =
            Compare(ours.animations[a].tracks, motion.animations[0].tracks, ours.frames, character.frames, ticks, size);
        EXPECT_EQ(worst.bones, character.frames.size());
        EXPECT_LE(worst.distance, tolerance) << worst.where;
    }
}

// The skin: every vertex of the file's mesh, skinned by its weights and
// offsets at a key of its first take, lies on the sample's mesh skinned
// the same way, and its triangles face the way the sample's do.
TEST_P(BlenderExports, SkinTheMeshAsTheSampleDoes) {
    const Fixture& f = GetParam();
    Folder folder;
    const xi::Character ours = Read(folder.Write(f.file, Unpacked(f.file)));
    const xi::Character character = Sample("character.x");
    const xi::Character motion = Sample(f.motions[0].second);
    ASSERT_EQ(ours.data.meshes.size(), 1u);
    ASSERT_EQ(character.data.meshes.size(), 1u);
    constexpr std::uint32_t kTick = 10 * 192;
    // `tracks` by the names of `data`'s frames.
    auto skinned = [](const dx8::ObjectData& data, const std::vector<dx8::MatrixTrack>& tracks) {
        const auto world = xi::WorldMatrices(tracks, kTick);
        const auto names = ByName(tracks);
        const dx8::Mesh& mesh = data.meshes[0];
        std::vector<D3DXVECTOR3> out(mesh.positions.size(), D3DXVECTOR3(0, 0, 0));
        for (const dx8::SkinWeights& w : mesh.skinWeights) {
            const int frame = dx8::BoneFrame(data, w);
            EXPECT_GE(frame, 0) << w.boneName;
            if (frame < 0) continue;
            const auto it = names.find(data.frames[static_cast<std::size_t>(frame)].name);
            EXPECT_NE(it, names.end()) << w.boneName;
            if (it == names.end()) continue;
            const D3DXMATRIX m = w.offset * world[it->second];
            for (std::size_t k = 0; k < w.vertexIndices.size(); ++k) {
                D3DXVECTOR3 v;
                D3DXVec3TransformCoord(&v, &mesh.positions[w.vertexIndices[k]], &m);
                D3DXVECTOR3& sum = out[w.vertexIndices[k]];
                sum = {sum.x + v.x * w.weights[k], sum.y + v.y * w.weights[k], sum.z + v.z * w.weights[k]};
            }
        }
        return out;
    };
    const auto a = skinned(ours.data, ours.animations[0].tracks);
    const auto b = skinned(character.data, motion.animations[0].tracks);
    const double tolerance = 1e-4 * xi::SkeletonSize(character.frames);
    double worst = 0;
    for (const D3DXVECTOR3& v : a) {
        double nearest = INFINITY;
        for (const D3DXVECTOR3& u : b) {
            const D3DXVECTOR3 d = Minus(v, u);
            nearest = std::min<double>(nearest, D3DXVec3Length(&d));
        }
        worst = std::max(worst, nearest);
    }
    EXPECT_LE(worst, tolerance);
    // Which side a triangle's corners turn to, against its normal.
    auto facing = [](const dx8::Mesh& mesh) {
        long sum = 0;
        for (std::size_t t = 0; t < mesh.faces.size(); ++t) {
            const auto& face = mesh.faces[t];
            const D3DXVECTOR3 e1 = Minus(mesh.positions[face[1]], mesh.positions[face[0]]);
            const D3DXVECTOR3 e2 = Minus(mesh.positions[face[2]], mesh.positions[face[0]]);
            D3DXVECTOR3 n;
            D3DXVec3Cross(&n, &e1, &e2);
            const D3DXVECTOR3& normal = mesh.normals[mesh.normalFaces[t][0]];
            sum += D3DXVec3Dot(&n, &normal) > 0 ? 1 : -1;
        }
        return sum;
    };
    const long ourFacing = facing(ours.data.meshes[0]), sampleFacing = facing(character.data.meshes[0]);
    EXPECT_EQ(ourFacing > 0, sampleFacing > 0);
    EXPECT_GT(std::labs(ourFacing), static_cast<long>(ours.data.meshes[0].faces.size() * 9 / 10));
}

// three.js's FBXLoader and ColladaLoader, reading the same file under node,
// put every bone where we do, after the one mirror (and, for FBX, whose
// loader keeps the file's unit, the unit).
TEST_P(BlenderExports, AgreeWithThreeJs) {
    const Fixture& f = GetParam();
    const std::string three = VELMORA_THREE_DIR;
    const bool xml = fs::exists(three + "/node_modules/@xmldom/xmldom/package.json");
    if (std::string(VELMORA_NODE).empty() || !fs::exists(three + "/node_modules/three/package.json") ||
        (std::string(f.oracleKind) == "collada" && !xml))
        GTEST_SKIP() << "needs node, three and @xmldom/xmldom in " << three << " (scripts/deps.sh installs them)";
    Folder folder;
    const xi::Character ours = Read(folder.Write(f.file, Unpacked(f.file)));
    const std::vector<double> seconds = {0, 0.4, 0.84, 1.2};
    const std::string clip = std::string(f.oracleKind) == "fbx" ? f.motions[0].first : "*";
    std::string command = std::string(VELMORA_NODE) + " " VELMORA_SOURCE_DIR "/tests/host/ximport/assimp_oracle.mjs '" +
                          three + "' '" + kData + f.file + ".gz' " + f.oracleKind + " '" + clip + "'";
    for (double s : seconds) command += " " + std::to_string(s);
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << command;
    const nlohmann::json oracle = nlohmann::json::parse(text);
    // FBX: centimetres per unit; the loader leaves lengths in them.
    const double unit = oracle["unitScaleFactor"].is_number() ? oracle["unitScaleFactor"].get<double>() / 100 : 1.0;
    const auto names = ByName(ours.frames);
    const double tolerance = 1e-4 * xi::SkeletonSize(ours.frames);
    double worst = 0;
    std::size_t bones = 0;
    for (const auto& [name, positions] : oracle["bones"].items()) {
        auto it = names.find(name);
        ASSERT_NE(it, names.end()) << name;
        ++bones;
        for (std::size_t s = 0; s < seconds.size(); ++s) {
            const auto world = xi::WorldMatrices(ours.animations[0].tracks,
                                                 static_cast<std::uint32_t>(std::lround(seconds[s] * 4800)));
            const D3DXMATRIX& m = world[it->second];
            const auto& p = positions[s];
            worst = std::max({worst, std::fabs(m.m[3][0] - unit * p[0].get<double>()),
                              std::fabs(m.m[3][1] - unit * p[1].get<double>()),
                              std::fabs(m.m[3][2] + unit * p[2].get<double>())});
        }
    }
    EXPECT_GE(bones, 21u);
    EXPECT_LE(worst, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BlenderExports, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<Fixture>& info) {
                             std::string name = fs::path(info.param.file).stem().string();
                             name += fs::path(info.param.file).extension() == ".dae" ? "_dae" : "_fbx";
                             return name;
                         });

// `velmora bank add clip.fbx#NAME`: the import channel plays the take NAME.
TEST(AssimpImport, ATakeIsChosenByItsName) {
    Folder folder;
    const std::string path = folder.Write("clips.fbx", Unpacked("sample_metres_yup.fbx"));
    EngineInterface engine;
    auto* importer = static_cast<Zyn_XFileImportChannel*>(engine.CreateChannelOfType(dx8::kXFileImportType, 0, 0));
    ASSERT_NE(importer, nullptr);
    Orn_ChannelGroup first(&engine), wave(&engine);
    ASSERT_NE(importer->ImportFile(path.c_str(), &first), 0) << importer->GetLastError();
    ASSERT_NE(importer->ImportFile((path + "#skeleton|wave").c_str(), &wave), 0) << importer->GetLastError();
    auto set = [](Orn_ChannelGroup& g) { return static_cast<Zyn_DX8_MatrixInterpolateSet*>(g.GetChannel(2)); };
    EXPECT_EQ(xi::LastTick(set(first)->GetTracks()), 1.2 * 4800);
    EXPECT_EQ(xi::LastTick(set(wave)->GetTracks()), 2.0 * 4800);
}

// ------------------------------------------------------------ pivots

// FBX joint transforms are T Roff Rp Rpre R Rpost^-1 Rp^-1 (column vectors);
// assimp keeps each part as a helper node. pivots.fbx (written by hand:
// Blender writes no pivots) has them on Arm, whose Z rotation turns 0 to 90
// degrees in a second while Hips moves 40 cm along x and Hand turns 30
// degrees about y. Positions worked out here from those values.
TEST(AssimpPivots, HelpersAreFoldedIntoTheirJointsKeysIncluded) {
    const xi::Character c = Read(kData + "pivots.fbx");
    ASSERT_EQ(c.frames.size(), 3u);
    EXPECT_EQ(c.frames[0].name, "Hips");
    EXPECT_EQ(c.frames[1].name, "Arm");
    EXPECT_EQ(c.frames[2].name, "Hand");
    EXPECT_EQ(c.frames[1].parent, 0);
    EXPECT_EQ(c.frames[2].parent, 1);
    EXPECT_EQ(c.format, "FBX 7400 (text)");
    EXPECT_EQ(c.conversions,
              (std::vector<std::string>{"pivots and pre-rotations folded into their joints",
                                        "centimetres to metres (x 0.01)", "mirrored z: right-handed to left-handed",
                                        "scale x 0.01 of root frame 'Hips' folded into the lengths below it"}));
    // Lengths in metres frame by frame: Arm's place below Hips at rest is
    // T + Roff + Rp + Rpre (-Rp) = (12, 23) cm.
    EXPECT_NEAR(c.frames[1].rest.m[3][0], 0.12, 1e-6);
    EXPECT_NEAR(c.frames[1].rest.m[3][1], 0.23, 1e-6);
    ASSERT_EQ(c.animations.size(), 1u);
    EXPECT_EQ(c.animations[0].name, "Reach");
    EXPECT_EQ(c.animations[0].keysPerSecond, 25);
    for (double t : {0.0, 0.5, 1.0}) {
        SCOPED_TRACE(t);
        const auto world = xi::WorldMatrices(c.animations[0].tracks, static_cast<std::uint32_t>(t * 4800));
        const double angle = (90 + 90 * t) * M_PI / 180;
        // In centimetres, right-handed: Arm = Hips + T + Roff + Rp + R (-Rp).
        const double hips[3] = {40 * t, 90, 0};
        const double arm[3] = {hips[0] + 12 - 2 * std::cos(angle), hips[1] + 25 - 2 * std::sin(angle), 0};
        const double hand[3] = {hips[0] + 12 + 28 * std::cos(angle), hips[1] + 25 + 28 * std::sin(angle), 0};
        const double* expected[3] = {hips, arm, hand};
        for (int f = 0; f < 3; ++f) {
            EXPECT_NEAR(world[static_cast<std::size_t>(f)].m[3][0], expected[f][0] / 100, 1e-6) << f;
            EXPECT_NEAR(world[static_cast<std::size_t>(f)].m[3][1], expected[f][1] / 100, 1e-6) << f;
            EXPECT_NEAR(world[static_cast<std::size_t>(f)].m[3][2], -expected[f][2] / 100, 1e-6) << f;
        }
        // Hand's own turn about y: its x axis in the file is R_z(angle) R_y(30 t)
        // x, of unit length (the root's 0.01 went into the lengths below it).
        const double turn = 30 * t * M_PI / 180;
        const D3DXMATRIX& m = world[2];
        EXPECT_NEAR(m.m[0][0], std::cos(angle) * std::cos(turn), 1e-6);
        EXPECT_NEAR(m.m[0][1], std::sin(angle) * std::cos(turn), 1e-6);
        EXPECT_NEAR(m.m[0][2], std::sin(turn), 1e-6);  // -(-sin): mirrored
    }
}

// assimp gives FBX key times in frames at the file's rate: 1 a second (so
// seconds) for the default time mode, which states no rate, and -1 for a
// custom rate the file leaves out. The keys land at the same seconds
// whatever the mode; only a stated rate is the animation's key rate.
TEST(AssimpPivots, KeyTimesAreSecondsWhateverTheTimeMode) {
    std::ifstream in(kData + "pivots.fbx", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string mode = "P: \"TimeMode\", \"enum\", \"\", \"\",10";
    ASSERT_NE(text.find(mode), std::string::npos);
    struct Case {
        int timeMode;
        double keysPerSecond;
    };
    Folder folder;
    for (const Case& c : {Case{10, 25}, Case{6, 30}, Case{0, 0}, Case{14, 0}}) {
        SCOPED_TRACE(c.timeMode);
        std::string changed = text;
        changed.replace(changed.find(mode), mode.size(), mode.substr(0, mode.size() - 2) + std::to_string(c.timeMode));
        const xi::Character character = Read(folder.Write("modes.fbx", changed));
        ASSERT_EQ(character.animations.size(), 1u);
        EXPECT_EQ(character.animations[0].keysPerSecond, c.keysPerSecond);
        EXPECT_EQ(KeyTicks(character.animations[0].tracks), (std::vector<std::uint32_t>{0, 2400, 4800}));
    }
}

// ------------------------------------------------------------ hostile files

struct Hostile {
    const char* name;
    std::function<std::string()> bytes;
    const char* expected;  // in the error, after "PATH: "
};

std::string FbxHeader(std::uint32_t version) {
    std::string h("Kaydara FBX Binary  \0\x1a\0", 23);
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(version >> (8 * i)));
    return h;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

const std::string kCollada = R"(<?xml version="1.0" encoding="utf-8"?>
<COLLADA xmlns="http://www.collada.org/2005/11/COLLADASchema" version="1.4.1">
  <asset><unit name="meter" meter="1"/><up_axis>Y_UP</up_axis></asset>
  <library_visual_scenes><visual_scene id="Scene" name="Scene">
    <node id="Lamp" name="Lamp" type="NODE"><translate>0 1 0</translate></node>
  </visual_scene></library_visual_scenes>
  <scene><instance_visual_scene url="#Scene"/></scene>
</COLLADA>
)";

// Each refused with what is wrong, naming the file; assimp's own crashes on
// them (should it have any) are contained.
TEST(AssimpHostile, FilesAreRefusedWithWhatIsWrong) {
    const std::string fbx = Unpacked("sample_centimetres_zup.fbx");
    ASSERT_GT(fbx.size(), 100000u);
    std::vector<Hostile> cases = {
        {"header-cut.fbx", [&] { return fbx.substr(0, 24); }, "the binary FBX header is cut short (27 bytes"},
        {"version-6100.fbx", [] { return FbxHeader(6100) + std::string(2000, '\0'); },
         "FBX version 6100 is not read (assimp reads FBX 7100"},
        {"text-6100.fbx",
         [] { return std::string("; FBX 6.1.0 project file\nFBXHeaderExtension:  {\n FBXVersion: 6100\n}\n"); },
         "FBX version 6100 is not read"},
        {"garbage-after-signature.fbx", [] { return FbxHeader(7400) + RandomBytes(4000, 1); },
         "assimp cannot read it as FBX: FBX-Tokenize"},
        {"corrupt-header.fbx",
         [&] {
             std::string b = fbx;
             for (std::size_t i = 27; i < 40; ++i) b[i] = '\xff';
             return b;
         },
         "assimp cannot read it as FBX: FBX-Tokenize"},
        {"broken.dae", [] { return kCollada.substr(0, kCollada.size() / 2) + "<node></COLLADA>"; },
         "assimp cannot read it as COLLADA"},
        {"empty-scene.dae", [] { return kCollada; }, "it holds no skeleton: no mesh with bones and no animated node"},
        // One byte of a skin's index array changed: assimp 5.2.5 (Debian's
        // build keeps its assertions) aborts in FBXConverter.cpp.
        {"assimp-aborts.fbx",
         [&] {
             std::string b = fbx;
             b[0xd805] = '\x2e';
             return b;
         },
         "the FBX reader (assimp) crashed (signal 6, SIGABRT)"},
    };
    // Cut anywhere before the last record (the footer after it is not read).
    for (std::size_t length : {27ul, 28ul, 100ul, 4096ul, 65536ul, fbx.size() / 2, fbx.size() - 1000})
        cases.push_back({"cut.fbx", [&fbx, length] { return fbx.substr(0, length); },
                         "assimp cannot read it as FBX: FBX-Tokenize"});
    Folder folder;
    for (const Hostile& h : cases) {
        const std::string bytes = h.bytes();
        SCOPED_TRACE(std::string(h.name) + " (" + std::to_string(bytes.size()) + " bytes)");
        const std::string path = folder.Write(h.name, bytes);
        xi::Character c;
        const velmora::Status status = xi::ReadCharacter(path, c);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error.rfind(path + ": ", 0), 0u) << status.error;
        EXPECT_NE(status.error.find(h.expected), std::string::npos) << status.error;
        EXPECT_TRUE(c.frames.empty());
    }
}

// ------------------------------------------------------------ containment

class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
    ~EnvironmentVariable() { unsetenv(name_); }

private:
    const char* name_;
};

std::size_t OpenDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string Answer(const std::function<void(wire::Writer&)>& body) {
    wire::Writer w;
    w.Bytes(wire::kMagic, 4);
    w.U32(wire::kVersion);
    body(w);
    return w.out;
}

// Readers that crash, hang, run out of memory or send what no reader sends:
// each is a clear error naming the file, and this process survives with no
// child left and no descriptor more than it had.
TEST(AssimpContainment, AFailingReaderIsAClearErrorAndTheCallerSurvives) {
    Folder folder;
    const std::string fbx = Unpacked("sample_metres_yup.fbx");
    const std::string huge =
        folder.Write("huge.bin", Answer([](wire::Writer& w) { w.U8(wire::kScene), w.U32(0), w.U32(0xFFFFFFF0u); }));
    const std::string truncated =
        folder.Write("truncated.bin",
                     Answer([](wire::Writer& w) { w.U8(wire::kScene), w.U32(0), w.U32(1), w.Str("Root"), w.I32(-1); }));
    const std::string badParent = folder.Write("parent.bin", Answer([](wire::Writer& w) {
                                                   w.U8(wire::kScene), w.U32(0), w.U32(1), w.Str("Root"), w.I32(5);
                                                   for (int i = 0; i < 16; ++i) w.F32(0);
                                                   w.U32(0), w.U32(0), w.U32(0), w.Bytes(wire::kEnd, 4);
                                               }));
    struct Case {
        const char* name;
        std::string script;
        const char* expected;
    };
    const Case cases[] = {
        {"crash", "kill -SEGV $$", "the FBX reader (assimp) crashed (signal 11, SIGSEGV)"},
        {"abort", "kill -ABRT $$", "the FBX reader (assimp) crashed (signal 6, SIGABRT)"},
        {"hang", "exec sleep 30", "the FBX reader (assimp) stopped after 1 s, its time limit for a file of this size"},
        {"hang-holding-the-pipe", "sleep 30 & exec sleep 30", "stopped after 1 s"},
        {"cpu", "kill -XCPU $$", "stopped after 1 s of CPU time, its limit for a file of this size"},
        {"memory", "exit 3", "the FBX reader (assimp) ran out of memory (limit 64 MiB)"},
        {"exit", "exit 7", "the FBX reader (assimp) failed (exit status 7)"},
        {"silent", "exit 0", "sent a malformed answer (byte 0: the signature needs 4 bytes, 0 are left)"},
        {"garbage", "echo 'all is well'",
         "sent a malformed answer (byte 4: no signature (the program is not the reader))"},
        {"huge-count", "cat " + huge,
         "sent a malformed answer (byte 17: a count of 4294967280 nodes (at least 76 bytes each) with 0 bytes left)"},
        {"cut-short", "cat " + truncated,
         "sent a malformed answer (byte 17: a count of 1 nodes (at least 76 bytes each) with 12 bytes left)"},
        {"bad-parent", "cat " + badParent, "has the parent 5 (the first node is the only root; parents come first)"},
        {"flood", "head -c 3000000 /dev/zero", "sent more than 1 MiB, its limit for a file of this size"},
        {"stdin-closed-early", "exec 0<&-; kill -SEGV $$", "crashed (signal 11"},
    };
    const std::size_t descriptors = OpenDescriptors();
    xi::AssimpLimits limits;
    limits.seconds = 1;
    limits.memoryBytes = std::uint64_t{64} << 20;
    limits.answerBytes = std::uint64_t{1} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentVariable reader("VELMORA_ASSIMP_READER", folder.Script(c.name, c.script));
        xi::Character out;
        const velmora::Status status = xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary, out, limits);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error.rfind("clip.fbx: ", 0), 0u) << status.error;
        EXPECT_NE(status.error.find(c.expected), std::string::npos) << status.error;
        EXPECT_TRUE(out.frames.empty());
        int ignored;
        EXPECT_EQ(waitpid(-1, &ignored, WNOHANG), -1) << "a child is left";
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    {
        EnvironmentVariable reader("VELMORA_ASSIMP_READER", "/no/such/reader");
        xi::Character out;
        const velmora::Status status = xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary, out);
        EXPECT_EQ(status.error,
                  "clip.fbx: the FBX reader program '/no/such/reader' cannot be run: No such file or "
                  "directory (it is installed beside the library as velmora/velmora-assimp-reader; "
                  "VELMORA_ASSIMP_READER may name it)");
    }
    // And after all of them the real reader still reads.
    xi::Character out;
    EXPECT_TRUE(xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary, out));
    EXPECT_EQ(out.animations.size(), 2u);
}

// A skin in centimetres without a scaled armature, as assimp gives it (the
// answer written here, the reader a script that sends it): the root's 0.01
// goes into every length below it, the offsets included, so the frames are
// unscaled and in metres and the skin still lands where the file puts it.
TEST(AssimpConversion, ACentimetreSkinComesInMetresFrameByFrame) {
    auto translation = [](float x, float y, float z) {
        wire::Matrix m{1, 0, 0, x, 0, 1, 0, y, 0, 0, 1, z, 0, 0, 0, 1};  // assimp's: translation in a4 b4 c4
        return m;
    };
    const std::string answer = Answer([&](wire::Writer& w) {
        w.U8(wire::kScene);
        w.U32(1), w.Str("UnitScaleFactor"), w.U8(wire::kReal), w.F64(1);
        const std::pair<const char*, std::int32_t> nodes[] = {{"RootNode", -1}, {"Hips", 0}, {"Knee", 1}, {"Body", 0}};
        const wire::Matrix matrices[] = {translation(0, 0, 0), translation(0, 90, 0), translation(0, -40, 0),
                                         translation(0, 0, 0)};
        w.U32(4);
        for (int i = 0; i < 4; ++i) {
            w.Str(nodes[i].first), w.I32(nodes[i].second);
            for (float v : matrices[i]) w.F32(v);
            w.U32(i == 3 ? 1 : 0);
            if (i == 3) w.U32(0);
        }
        w.U32(1), w.Str("Body"), w.U32(3);
        for (float v : {0.f, 50.f, 0.f, 10.f, 50.f, 0.f, 0.f, 50.f, 10.f}) w.F32(v);
        w.U8(0), w.U32(1), w.U32(0), w.U32(1), w.U32(2);
        w.U32(1), w.Str("Knee");
        for (float v : translation(0, -50, 0)) w.F32(v);  // the inverse of Knee's place in the bind pose
        w.U32(3);
        for (std::uint32_t v = 0; v < 3; ++v) w.U32(v), w.F32(1);
        w.U32(0);
        w.Bytes(wire::kEnd, 4);
    });
    Folder folder;
    const std::string sent = folder.Write("answer.bin", answer);
    EnvironmentVariable reader("VELMORA_ASSIMP_READER", folder.Script("reader", "cat " + sent));
    xi::Character c;
    const velmora::Status status =
        xi::ReadWithAssimp(FbxHeader(7400) + std::string(100, '\0'), "skin.fbx", xi::FileKind::FbxBinary, c);
    ASSERT_TRUE(status) << status.error;
    ASSERT_EQ(c.frames.size(), 2u);
    EXPECT_EQ(c.conversions.back(), "scale x 0.01 of root frame 'Hips' folded into the lengths below it");
    const auto world = xi::WorldMatrices(c.frames, 0);
    EXPECT_NEAR(world[0].m[3][1], 0.9, 1e-6);
    EXPECT_NEAR(c.frames[1].rest.m[3][1], -0.4, 1e-6);
    for (const D3DXMATRIX& m : world) EXPECT_NEAR(m.m[0][0] * m.m[0][0] + m.m[0][1] * m.m[0][1], 1, 1e-6);
    ASSERT_EQ(c.data.meshes.size(), 1u);
    const dx8::Mesh& mesh = c.data.meshes[0];
    ASSERT_EQ(mesh.skinWeights.size(), 1u);
    const D3DXMATRIX skin = mesh.skinWeights[0].offset * world[1];
    const D3DXVECTOR3 expected[] = {{0, 0.5f, 0}, {0.1f, 0.5f, 0}, {0, 0.5f, -0.1f}};  // z mirrored
    for (std::size_t v = 0; v < 3; ++v) {
        D3DXVECTOR3 p;
        D3DXVec3TransformCoord(&p, &mesh.positions[v], &skin);
        EXPECT_NEAR(p.x, expected[v].x, 1e-6) << v;
        EXPECT_NEAR(p.y, expected[v].y, 1e-6) << v;
        EXPECT_NEAR(p.z, expected[v].z, 1e-6) << v;
    }
    EXPECT_EQ(mesh.faces[0], (std::vector<std::uint32_t>{0, 2, 1}));  // the mirror turns the winding
}

// The real reader under a memory limit too small for the file: its own
// limit stops it and says so (not under the sanitizers, whose reader does
// not limit its address space).
TEST(AssimpContainment, TheReadersOwnMemoryLimitIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized reader sets no address-space limit";
#else
    const std::string fbx = Unpacked("sample_metres_yup.fbx");
    xi::AssimpLimits limits = xi::AssimpLimitsFor(fbx.size());
    limits.memoryBytes = std::uint64_t{16} << 20;
    xi::Character out;
    const velmora::Status status = xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary, out, limits);
    EXPECT_EQ(status.error, "clip.fbx: the FBX reader (assimp) ran out of memory (limit 16 MiB)");
#endif
}

}  // namespace
