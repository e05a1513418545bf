// FBX and COLLADA files through ReadCharacter and the assimp reader program:
// Blender's exports of the sample against the sample's own X files and
// against three.js's loaders, assimp's pivot helpers folded, hostile files,
// and a reader that crashes, hangs or lies, which the caller survives; the
// reader kept serving from file to file: what it reads, how it fails, its
// one process, threads, forks and its end with the caller's.
//
// The fixtures (data/*.gz, made by data/make_assimp_fixtures.py) are unpacked
// into a temporary folder first.
#include <fcntl.h>
#include <signal.h>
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
#include <set>
#include <sstream>
#include <thread>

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
    velmora::Result<xi::Character> status = xi::ReadCharacter(path);
    EXPECT_TRUE(status) << status.error;
    return std::move(status.value);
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
        const velmora::Result<xi::Character> status = xi::ReadCharacter(path);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error.rfind(path + ": ", 0), 0u) << status.error;
        EXPECT_NE(status.error.find(h.expected), std::string::npos) << status.error;
        EXPECT_TRUE(status.value.frames.empty());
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

// ------------------------------------------------------------ a serving reader that fails

// This test program is also a reader that serves as the real one does (its
// own answer for every file: a skeleton of one animated joint), except on
// its second file, where it fails as $VELMORA_TEST_FAKE_READER says.
constexpr const char* kFakeMode = "VELMORA_TEST_FAKE_READER";

std::string SkeletonAnswer() {
    return Answer([](wire::Writer& w) {
        w.U8(wire::kScene);
        w.U32(0);
        w.U32(2);
        for (const auto& [name, parent] : {std::pair<const char*, std::int32_t>{"RootNode", -1}, {"Hips", 0}}) {
            w.Str(name), w.I32(parent);
            for (int i = 0; i < 16; ++i) w.F32(i % 5 == 0 ? 1.f : 0.f);
            w.U32(0);
        }
        w.U32(0);
        w.U32(1), w.Str("walk"), w.F64(1), w.F64(25);
        w.U32(1), w.Str("Hips");
        w.U32(1), w.F64(0), w.F32(0), w.F32(1), w.F32(0);
        w.U32(0), w.U32(0);
        w.Bytes(wire::kEnd, 4);
    });
}

void Put(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(1, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) _exit(0);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void PutFrame(std::uint64_t n, wire::Where where) {
    const auto frame = wire::EncodeFrame(n, where);
    Put(std::string_view(frame.data(), frame.size()));
}

[[noreturn]] void ServeAsFake(const std::string& mode) {
    const std::string answer = SkeletonAnswer();
    char hello[8];
    std::memcpy(hello, wire::kHello, 4);
    std::memcpy(hello + 4, &wire::kServeVersion, 4);
    Put(std::string_view(hello, 8));
    auto answerWell = [&] {
        PutFrame(answer.size(), wire::kInline);
        Put(answer);
        Put(std::string_view(wire::kReady, 4));
    };
    answerWell();  // the file on standard input
    for (int file = 2;; ++file) {
        wire::Request request;
        int input = -1, room = -1;
        if (wire::ReceiveRequest(1, request, input, room) <= 0) _exit(0);
        ::close(input);
        if (room >= 0) ::close(room);
        if (file != 2) {
            answerWell();
            continue;
        }
        // The signals' own ends, not a sanitizer's report of them.
        signal(SIGSEGV, SIG_DFL);
        if (mode == "crash") raise(SIGSEGV);
        if (mode == "hang") sleep(30);
        if (mode == "cpu") raise(SIGXCPU);
        if (mode == "memory") _exit(wire::kExitOutOfMemory);
        if (mode == "exit") _exit(7);
        if (mode == "garbage") {
            PutFrame(12, wire::kInline);
            Put("all is well\n");
        }
        if (mode == "flood") {
            PutFrame(3000000, wire::kInline);
            Put(std::string(3000000, '\0'));
        }
        if (mode == "cut-short") {
            PutFrame(1000, wire::kInline);
            Put(std::string(10, '\0'));
            _exit(0);
        }
        if (mode == "no-frame") {
            Put("VMA");
            _exit(0);
        }
        if (mode == "bad-frame") PutFrame(answer.size(), static_cast<wire::Where>(7));
        if (mode == "room-overflow") PutFrame(request.roomBytes + 1, wire::kInRoom);
        if (mode == "room-unwritten") PutFrame(answer.size(), wire::kInRoom);
        if (mode.starts_with("answer-then-")) {
            PutFrame(answer.size(), wire::kInline);
            Put(answer);
            if (mode == "answer-then-crash") raise(SIGSEGV);
            if (mode == "answer-then-hang") sleep(30);
            if (mode == "answer-then-garbage") Put("DONE");
            if (mode == "answer-then-exit") _exit(0);
        }
        if (mode == "unasked") {
            // In one write with the ready mark: here when the next file comes.
            PutFrame(answer.size(), wire::kInline);
            Put(answer);
            Put(std::string(wire::kReady, 4) + "more");
        }
        // Whatever it did, it waits for the library to end it.
        pause();
    }
}

[[maybe_unused]] const bool kFakeReader = [] {
    if (const char* mode = std::getenv(kFakeMode)) ServeAsFake(mode);
    return false;
}();

// This process's children: the reader kept serving, if any.
// A process's /proc/PID/stat, empty when it is gone (which it may be at any
// moment: other processes come and go while the folder is listed, and the
// stream library throws on a read of a process that ended meanwhile).
std::string ProcStat(const std::string& pid) {
    const int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char block[512];
    ssize_t n;
    while ((n = ::read(fd, block, sizeof block)) > 0) out.append(block, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : out;
}

std::set<pid_t> Children() {
    std::set<pid_t> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = ProcStat(name);
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == getpid())
            out.insert(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Reaped (no zombie left) or never there.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Ended: gone, or a zombie left for init to reap.
bool Ended(pid_t pid) {
    const std::string stat = ProcStat(std::to_string(pid));
    const std::size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The CPU time a process has used, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ThisProgram() { return fs::read_symlink("/proc/self/exe").string(); }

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
        // Serving readers that do not serve.
        {"other-serving-version", "printf 'VMAS\\143\\000\\000\\000'; exec sleep 30",
         "sent a malformed answer (byte 4: serving version 99, expected 1)"},
        {"hello-only", "printf 'VMAS\\001\\000\\000\\000'",
         "sent a malformed answer (its answer's frame is cut short after 0 of 16 bytes)"},
        {"hello-cut-short", "printf 'VMAS\\001'", "sent a malformed answer (byte 5: its serving version is cut short)"},
        {"hello-and-hang", "printf 'VMAS\\001\\000\\000\\000'; exec sleep 30", "stopped after 1 s"},
    };
    // From no reader kept (an earlier test's), whose descriptors would go
    // with the first case.
    xi::StopAssimpReader();
    const std::size_t descriptors = OpenDescriptors();
    xi::AssimpLimits limits;
    limits.seconds = 1;
    limits.memoryBytes = std::uint64_t{64} << 20;
    limits.answerBytes = std::uint64_t{1} << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentVariable reader("VELMORA_ASSIMP_READER", folder.Script(c.name, c.script));
        const velmora::Result<xi::Character> status =
            xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary, limits);
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error.rfind("clip.fbx: ", 0), 0u) << status.error;
        EXPECT_NE(status.error.find(c.expected), std::string::npos) << status.error;
        EXPECT_TRUE(status.value.frames.empty());
        int ignored;
        EXPECT_EQ(waitpid(-1, &ignored, WNOHANG), -1) << "a child is left";
    }
    EXPECT_EQ(OpenDescriptors(), descriptors);
    {
        EnvironmentVariable reader("VELMORA_ASSIMP_READER", "/no/such/reader");
        const velmora::Result<xi::Character> status = xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary);
        EXPECT_EQ(status.error,
                  "clip.fbx: the FBX reader program '/no/such/reader' cannot be run: No such file or "
                  "directory (it is installed beside the library as velmora/velmora-assimp-reader; "
                  "VELMORA_ASSIMP_READER may name it)");
    }
    // And after all of them the real reader still reads.
    const velmora::Result<xi::Character> read = xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary);
    EXPECT_TRUE(read);
    EXPECT_EQ(read.value.animations.size(), 2u);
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
    const velmora::Result<xi::Character> status =
        xi::ReadWithAssimp(FbxHeader(7400) + std::string(100, '\0'), "skin.fbx", xi::FileKind::FbxBinary);
    ASSERT_TRUE(status) << status.error;
    const xi::Character& c = status.value;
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
// limit stops it and says so, started for the file or kept from a file with
// a larger limit (not under the sanitizers, whose reader does not limit its
// address space); the next file reads.
TEST(AssimpContainment, TheReadersOwnMemoryLimitIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitized reader sets no address-space limit";
#else
    const std::string fbx = Unpacked("sample_metres_yup.fbx");
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept" : "started for it");
        xi::StopAssimpReader();
        if (kept) {
            ASSERT_TRUE(xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary));
        }
        xi::AssimpLimits limits = xi::AssimpLimitsFor(fbx.size());
        limits.memoryBytes = std::uint64_t{16} << 20;
        const velmora::Result<xi::Character> status =
            xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary, limits);
        EXPECT_EQ(status.error, "clip.fbx: the FBX reader (assimp) ran out of memory (limit 16 MiB)");
        EXPECT_TRUE(xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary));
    }
#endif
}

// ------------------------------------------------------------ the kept reader

// The largest first; the text FBX, read to its very end, last, after the
// COLLADA file's text.
std::vector<std::string> KeptFixtures() {
    return {"sample_metres_yup.fbx", "sample_centimetres_zup.fbx", "sample_centimetres_yup.fbx", "sample_zup.dae",
            "pivots.fbx"};
}

std::string FixtureBytes(const std::string& name) {
    if (name != "pivots.fbx") return Unpacked(name);
    std::ifstream in(kData + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

xi::FileKind KindOf(const std::string& name) {
    return name.ends_with(".dae") ? xi::FileKind::Collada
           : name == "pivots.fbx" ? xi::FileKind::FbxText
                                  : xi::FileKind::FbxBinary;
}

xi::Character ReadBytes(const std::string& bytes, const std::string& name) {
    velmora::Result<xi::Character> status = xi::ReadWithAssimp(bytes, name, KindOf(name));
    EXPECT_TRUE(status) << status.error;
    return std::move(status.value);
}

void ExpectSameTracks(const std::vector<dx8::MatrixTrack>& a, const std::vector<dx8::MatrixTrack>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t < a.size(); ++t) {
        SCOPED_TRACE(a[t].name);
        EXPECT_EQ(a[t].name, b[t].name);
        EXPECT_EQ(a[t].parent, b[t].parent);
        EXPECT_EQ(std::memcmp(&a[t].rest, &b[t].rest, sizeof a[t].rest), 0);
        auto same = [](const auto& x, const auto& y) {
            return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
                       return p.tick == q.tick && std::memcmp(&p.value, &q.value, sizeof p.value) == 0;
                   });
        };
        EXPECT_TRUE(same(a[t].translationKeys, b[t].translationKeys));
        EXPECT_TRUE(same(a[t].rotationKeys, b[t].rotationKeys));
        EXPECT_TRUE(same(a[t].scaleKeys, b[t].scaleKeys));
    }
}

// Each file read by a reader kept from other files (larger ones first:
// what they left in the memory files must not show) comes out as read by a
// reader started for it: frames, keys, meshes and skins, bit for bit.
TEST(AssimpServer, AKeptReaderReadsEveryFileAsAFreshOneDoes) {
    std::map<std::string, std::string> bytes;
    std::map<std::string, xi::Character> fresh;
    for (const std::string& name : KeptFixtures()) {
        bytes[name] = FixtureBytes(name);
        xi::StopAssimpReader();
        fresh[name] = ReadBytes(bytes[name], name);
    }
    for (int round = 0; round < 2; ++round)
        for (const std::string& name : KeptFixtures()) {
            SCOPED_TRACE(name + ", round " + std::to_string(round));
            const xi::Character kept = ReadBytes(bytes[name], name);
            const xi::Character& expected = fresh[name];
            EXPECT_EQ(kept.format, expected.format);
            EXPECT_EQ(kept.conversions, expected.conversions);
            EXPECT_EQ(kept.notices, expected.notices);
            ExpectSameTracks(kept.frames, expected.frames);
            ASSERT_EQ(kept.animations.size(), expected.animations.size());
            for (std::size_t a = 0; a < kept.animations.size(); ++a) {
                EXPECT_EQ(kept.animations[a].name, expected.animations[a].name);
                ExpectSameTracks(kept.animations[a].tracks, expected.animations[a].tracks);
            }
            ASSERT_EQ(kept.data.meshes.size(), expected.data.meshes.size());
            for (std::size_t m = 0; m < kept.data.meshes.size(); ++m) {
                const dx8::Mesh &x = kept.data.meshes[m], &y = expected.data.meshes[m];
                ASSERT_EQ(x.positions.size(), y.positions.size());
                EXPECT_EQ(std::memcmp(x.positions.data(), y.positions.data(),
                                      x.positions.size() * sizeof x.positions[0]),
                          0);
                EXPECT_EQ(x.faces, y.faces);
                ASSERT_EQ(x.skinWeights.size(), y.skinWeights.size());
                for (std::size_t w = 0; w < x.skinWeights.size(); ++w) {
                    EXPECT_EQ(x.skinWeights[w].boneName, y.skinWeights[w].boneName);
                    EXPECT_EQ(x.skinWeights[w].vertexIndices, y.skinWeights[w].vertexIndices);
                    EXPECT_EQ(x.skinWeights[w].weights, y.skinWeights[w].weights);
                }
            }
        }
}

// Read after read, one reader process serves them all and no descriptor is
// left behind; each file has its own CPU limit, so the reader outlives the
// limit of any one file by far.
TEST(AssimpServer, ManyFilesInARowKeepOneProcessAndNoDescriptors) {
    xi::StopAssimpReader();
    ASSERT_TRUE(Children().empty());
    const std::string fbx = Unpacked("sample_metres_yup.fbx"), dae = Unpacked("sample_zup.dae");
    xi::AssimpLimits limits = xi::AssimpLimitsFor(fbx.size());
    limits.seconds = 1;
    // The second file brings the memory files the reader keeps.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary, limits));
    const std::set<pid_t> reader = Children();
    ASSERT_EQ(reader.size(), 1u);
    const std::size_t descriptors = OpenDescriptors();
    // Bounded in count and time, whatever this machine's speed.
    const auto start = std::chrono::steady_clock::now();
    int reads = 2;
    while ((reads < 50 || CpuSeconds(*reader.begin()) < 2.5) && reads < 20000 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(120)) {
        const bool collada = reads % 3 == 0;
        const velmora::Result<xi::Character> status =
            xi::ReadWithAssimp(collada ? dae : fbx, collada ? "clip.dae" : "clip.fbx",
                               collada ? xi::FileKind::Collada : xi::FileKind::FbxBinary, limits);
        ASSERT_TRUE(status) << "read " << reads << ": " << status.error;
        ++reads;
        if (reads % 50 == 0) {
            ASSERT_EQ(Children(), reader) << "read " << reads;
            ASSERT_EQ(OpenDescriptors(), descriptors) << "read " << reads;
        }
    }
    EXPECT_GE(CpuSeconds(*reader.begin()), 2.5) << reads << " reads";
    EXPECT_EQ(Children(), reader);
    EXPECT_EQ(OpenDescriptors(), descriptors);
    xi::StopAssimpReader();
    EXPECT_TRUE(Gone(*reader.begin()));
}

// A kept reader that fails on a file, whatever the way, is a clear error
// naming that file, as a reader started for it would be; it is ended and
// reaped, and the next file gets a new reader that reads it.
TEST(AssimpServer, AReaderFailingOnAFileIsEndedAndTheNextFileReads) {
    struct Case {
        const char* mode;
        const char* expected;  // in the second file's error; null: it reads
    };
    const Case cases[] = {
        {"crash", "the FBX reader (assimp) crashed (signal 11, SIGSEGV)"},
        {"hang", "the FBX reader (assimp) stopped after 1 s, its time limit for a file of this size"},
        {"cpu", "the FBX reader (assimp) stopped after 1 s of CPU time, its limit for a file of this size"},
        {"memory", "the FBX reader (assimp) ran out of memory (limit 64 MiB)"},
        {"exit", "the FBX reader (assimp) failed (exit status 7)"},
        {"garbage", "sent a malformed answer (byte 4: no signature (the program is not the reader))"},
        {"flood", "the FBX reader (assimp) sent more than 1 MiB, its limit for a file of this size"},
        {"cut-short", "sent a malformed answer (the answer is cut short after 10 of 1000 bytes)"},
        {"no-frame", "sent a malformed answer (its answer's frame is cut short after 3 of 16 bytes)"},
        {"bad-frame", "sent a malformed answer (its answer's frame is none)"},
        {"room-overflow", "sent a malformed answer (an answer of 1048577 bytes in a room of 1048576)"},
        {"room-unwritten", "sent a malformed answer (byte 4: no signature (the program is not the reader))"},
        {"answer-then-crash", "the FBX reader (assimp) crashed (signal 11, SIGSEGV)"},
        {"answer-then-hang", "the FBX reader (assimp) stopped after 1 s, its time limit"},
        {"answer-then-garbage", "sent a malformed answer (no ready mark after the answer)"},
        {"answer-then-exit", "sent a malformed answer (it ended after its answer, before its ready mark)"},
        // Bytes it was not asked for: that file still counts, the reader
        // is not asked again.
        {"unasked", nullptr},
    };
    xi::StopAssimpReader();
    const std::size_t descriptors = OpenDescriptors();
    const std::string fbx = FbxHeader(7400) + std::string(100, '\0');
    xi::AssimpLimits limits;
    limits.seconds = 1;
    limits.memoryBytes = std::uint64_t{64} << 20;
    limits.answerBytes = std::uint64_t{1} << 20;
    EnvironmentVariable reader("VELMORA_ASSIMP_READER", ThisProgram());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        xi::StopAssimpReader();
        EnvironmentVariable mode(kFakeMode, c.mode);
        const velmora::Result<xi::Character> first =
            xi::ReadWithAssimp(fbx, "first.fbx", xi::FileKind::FbxBinary, limits);
        ASSERT_TRUE(first) << first.error;
        EXPECT_EQ(first.value.frames.size(), 1u);
        const std::set<pid_t> before = Children();
        ASSERT_EQ(before.size(), 1u);
        const velmora::Result<xi::Character> second =
            xi::ReadWithAssimp(fbx, "second.fbx", xi::FileKind::FbxBinary, limits);
        if (c.expected) {
            ASSERT_FALSE(second);
            EXPECT_EQ(second.error.rfind("second.fbx: ", 0), 0u) << second.error;
            EXPECT_NE(second.error.find(c.expected), std::string::npos) << second.error;
            EXPECT_TRUE(second.value.frames.empty());
            EXPECT_TRUE(Gone(*before.begin()));
            EXPECT_TRUE(Children().empty());
        } else {
            EXPECT_TRUE(second) << second.error;
        }
        const velmora::Result<xi::Character> third =
            xi::ReadWithAssimp(fbx, "third.fbx", xi::FileKind::FbxBinary, limits);
        EXPECT_TRUE(third) << third.error;
        const std::set<pid_t> after = Children();
        EXPECT_EQ(after.size(), 1u);
        EXPECT_NE(after, before);
        EXPECT_TRUE(Gone(*before.begin()));
    }
    xi::StopAssimpReader();
    EXPECT_TRUE(Children().empty());
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// The real reader, after it has served a file, given one that crashes it
// (assimp aborts on it) or one assimp refuses (which may leave the parser
// in any state): that file's error, and the next file reads in a new
// reader.
TEST(AssimpServer, AFileThatCrashesOrIsRefusedLeavesTheNextFileToANewReader) {
    const std::string fbx = Unpacked("sample_centimetres_zup.fbx");
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    std::string aborts = fbx;
    aborts[0xd805] = '\x2e';
    const Case cases[] = {
        {"aborts.fbx", aborts, "aborts.fbx: the FBX reader (assimp) crashed (signal 6, SIGABRT)"},
        {"refused.fbx", FbxHeader(7400) + RandomBytes(4000, 1), "refused.fbx: assimp cannot read it as FBX: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xi::StopAssimpReader();
        ASSERT_TRUE(xi::ReadWithAssimp(fbx, "good.fbx", xi::FileKind::FbxBinary));
        const std::set<pid_t> first = Children();
        const velmora::Result<xi::Character> status = xi::ReadWithAssimp(c.bytes, c.name, xi::FileKind::FbxBinary);
        EXPECT_EQ(status.error.rfind(c.expected, 0), 0u) << status.error;
        EXPECT_TRUE(Children().empty());
        EXPECT_TRUE(Gone(*first.begin()));
        EXPECT_TRUE(xi::ReadWithAssimp(fbx, "good.fbx", xi::FileKind::FbxBinary));
        EXPECT_EQ(Children().size(), 1u);
        EXPECT_NE(Children(), first);
    }
}

// A file that needs more address space than the kept reader was started
// with gets a reader of its own; one that needs less is read by the kept
// one (under its own limit, TheReadersOwnMemoryLimitIsReported).
TEST(AssimpServer, AFileNeedingMoreMemoryThanTheKeptReaderHasGetsANewOne) {
    const std::string fbx = Unpacked("sample_metres_yup.fbx");
    xi::StopAssimpReader();
    struct Step {
        std::uint64_t memoryMib;
        bool sameReader;
    };
    std::set<pid_t> reader;
    for (const Step& step : {Step{512, false}, Step{256, true}, Step{1024, false}, Step{512, true}}) {
        SCOPED_TRACE(step.memoryMib);
        xi::AssimpLimits limits = xi::AssimpLimitsFor(fbx.size());
        limits.memoryBytes = step.memoryMib << 20;
        EXPECT_TRUE(xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary, limits));
        EXPECT_EQ(Children() == reader, step.sameReader);
        if (!step.sameReader) {
            EXPECT_TRUE(reader.empty() || Gone(*reader.begin()));
        }
        reader = Children();
        EXPECT_EQ(reader.size(), 1u);
    }
}

// A file larger than the memory file kept for the reader's files comes in
// one of its own (here: a binary FBX padded past it, which assimp reads as
// the FBX), and the files after it go through the kept one again: each
// reads as the small file does, by the one reader.
TEST(AssimpServer, AFileLargerThanTheKeptMemoryFileReadsAndSoDoTheNext) {
    const std::string small = Unpacked("sample_metres_yup.fbx");
    const std::string large = small + std::string(wire::kKeptBytes + 1, '\0');
    // One set of limits, so that no file needs a reader with more memory.
    const xi::AssimpLimits limits = xi::AssimpLimitsFor(large.size());
    xi::StopAssimpReader();
    const velmora::Result<xi::Character> readSmall =
        xi::ReadWithAssimp(small, "small.fbx", xi::FileKind::FbxBinary, limits);
    ASSERT_TRUE(readSmall);
    const xi::Character& expected = readSmall.value;
    const std::set<pid_t> reader = Children();
    for (const bool big : {true, false, false, true, true, false}) {
        SCOPED_TRACE(big ? "large" : "small");
        const velmora::Result<xi::Character> status =
            xi::ReadWithAssimp(big ? large : small, "clip.fbx", xi::FileKind::FbxBinary, limits);
        ASSERT_TRUE(status) << status.error;
        const xi::Character& out = status.value;
        ExpectSameTracks(out.frames, expected.frames);
        ASSERT_EQ(out.animations.size(), expected.animations.size());
        ExpectSameTracks(out.animations[0].tracks, expected.animations[0].tracks);
    }
    EXPECT_EQ(Children(), reader);
}

// Threads of the caller reading at once take turns: every file reads, and
// one reader serves them all.
TEST(AssimpServer, ThreadsReadingAtOnceShareOneReader) {
    xi::StopAssimpReader();
    const std::vector<std::string> names = KeptFixtures();
    std::vector<std::string> files;
    for (const std::string& name : names) files.push_back(FixtureBytes(name));
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < errors.size(); ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 6; ++i) {
                const std::size_t f = (t + i) % files.size();
                const std::string& name = names[f];
                const velmora::Result<xi::Character> status = xi::ReadWithAssimp(files[f], name, KindOf(name));
                if (!status || status.value.animations.empty()) errors[t] += name + ": " + status.error + "\n";
            }
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& e : errors) EXPECT_EQ(e, "");
    EXPECT_EQ(Children().size(), 1u);
}

// The reader is started by whichever thread reads first; that thread's end
// (which the parent-death signal also reports) is no end of the caller, and
// the reader goes on serving the other threads.
TEST(AssimpServer, AReaderStartedByAThreadOutlivesTheThread) {
    const std::string fbx = Unpacked("sample_metres_yup.fbx");
    xi::StopAssimpReader();
    std::string error;
    std::thread([&] {
        error = xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary).error;
    }).join();
    ASSERT_EQ(error, "");
    const std::set<pid_t> reader = Children();
    ASSERT_EQ(reader.size(), 1u);
    // Time for the signal to come, were it to end the reader.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(Ended(*reader.begin()));
    EXPECT_TRUE(xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary));
    EXPECT_EQ(Children(), reader);
}

// A child process forked from the caller does not share the caller's
// reader: its first file starts its own, and the caller's reader, left as
// it was, goes on serving the caller.
TEST(AssimpServer, AForkedChildStartsItsOwnReader) {
    const std::string fbx = Unpacked("sample_metres_yup.fbx");
    xi::StopAssimpReader();
    ASSERT_TRUE(xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary));
    const std::set<pid_t> ours = Children();
    ASSERT_EQ(ours.size(), 1u);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What goes wrong here is this child's exit status.
        int code = 0;
        if (!xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary)) code = 1;
        else if (Children().size() != 1) code = 2;
        else if (Children() == ours) code = 3;
        else if (!xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary)) code = 4;
        std::exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "1: no read, 2: not one reader of its own, 3: ours, 4: no second read; status " << status;
    EXPECT_TRUE(xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary));
    EXPECT_EQ(Children(), ours);
}

// However the caller's process ends, its reader does not outlive it: at
// exit it is ended and reaped (no zombie), and a process that ends without
// exit handlers closes the reader's channel (and its death signals it).
TEST(AssimpServer, TheReaderEndsWithTheProcessThatStartedIt) {
    const std::string fbx = Unpacked("sample_metres_yup.fbx");
    struct Case {
        const char* how;
        bool reaped;  // by the process itself, before it ended
    };
    for (const Case& c : {Case{"exit", true}, Case{"_exit", false}, Case{"SIGKILL", false}}) {
        SCOPED_TRACE(c.how);
        xi::StopAssimpReader();
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            pid_t reader = 0;
            if (xi::ReadWithAssimp(fbx, "clip.fbx", xi::FileKind::FbxBinary) && Children().size() == 1)
                reader = *Children().begin();
            if (::write(pipe[1], &reader, sizeof reader) != sizeof reader) _exit(3);
            if (std::string(c.how) == "exit") std::exit(0);
            if (std::string(c.how) == "_exit") _exit(0);
            ::kill(getpid(), SIGKILL);
        }
        ::close(pipe[1]);
        pid_t reader = 0;
        ASSERT_EQ(::read(pipe[0], &reader, sizeof reader), static_cast<ssize_t>(sizeof reader));
        ::close(pipe[0]);
        ASSERT_GT(reader, 0) << "the child read nothing";
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        if (c.reaped) {
            EXPECT_TRUE(Gone(reader));
        } else {
            const auto start = std::chrono::steady_clock::now();
            while (!Ended(reader) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(Ended(reader));
        }
    }
}

}  // namespace
