// velmora info FILE and velmora convert, run as users run them: a fresh
// process each, its exit code, its messages and the files it leaves.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "host/ximport/formats.h"

namespace fs = std::filesystem;
namespace xi = velmora::ximport;

namespace {

// The outcome of one run of the tool. It is separate from velmora::Result, which Read below gets
// from the importer.
struct Result {
    int code = -1;
    std::string out, err;
};

// Reads in binary mode, so that two readings can be compared byte for byte. A file that cannot be
// opened gives an empty string, not an error.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives a test its own folder and runs the tool inside it. The helpers are public because
// WriteRenamedWalk, a free function, calls them on the fixture it is given.
class MotionFilesFixture : public ::testing::Test {
public:
    void SetUp() override {
        // The process id and the test's name together keep tests that run at the same time in
        // different processes out of each other's folders.
        dir_ = fs::path(::testing::TempDir()) / ("velmora-files-" + std::to_string(getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a folder left by an interrupted run may have this very name;
        // its files would upset checks that an output does not exist.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the tool through the shell and waits for it. The working directory is the test's
    // folder, so plain names in `args` mean files there and appear unchanged in messages. The
    // shell splits `args`, so callers must quote paths that may hold spaces. Input comes from
    // /dev/null, so a question finds no terminal to answer it.
    Result Velmora(const std::string& args) const {
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        const int status = std::system(("cd \"" + dir_.string() + "\" && \"" VELMORA_CLI "\" " + args + " >\"" + out +
                                        "\" 2>\"" + err + "\" </dev/null")
                                           .c_str());
        // std::system returns a wait status, not the exit code itself. The -1 for an abnormal end
        // matches none of the codes the tests expect. The captured texts are replaced by the next
        // run, so they are read here.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
    }
    fs::path Path(const std::string& name) const { return dir_ / name; }
    void Write(const std::string& name, const std::string& text) const {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a command can read it.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }

protected:
    fs::path dir_;
};
using MotionFiles = MotionFilesFixture;

const fs::path kSample = fs::path(VELMORA_SOURCE_DIR) / "examples/sample";

// Reads with the importer directly, so that a converted file is judged by its contents and not by
// what the tool says about it.
xi::Character Read(const fs::path& path) {
    velmora::Result<xi::Character> read = xi::ReadCharacter(path.string());
    // A fatal assertion needs a function returning void, so a failed read is recorded here and the
    // caller still gets the value. Callers that index into the animations check that there are
    // some where it matters.
    EXPECT_TRUE(read) << read.error;
    return std::move(read.value);
}

// The largest distance between the world positions of the frames both
// characters name alike, over `ticks`, relative to the first one's size;
// the frames of `a` that `b` lacks are counted in `missing`.
double WorldDifference(const xi::Character& a, int animationA, const xi::Character& b, int animationB,
                       const std::vector<std::uint32_t>& ticks, int& missing) {
    // Both indices must name existing animations; nothing here checks them.
    const auto& ta = a.animations[static_cast<std::size_t>(animationA)].tracks;
    const auto& tb = b.animations[static_cast<std::size_t>(animationB)].tracks;
    std::map<std::string, std::size_t> inB;
    // The two files may list their frames in different orders, so they are matched by name. If a
    // name occurs twice, emplace keeps the first.
    for (std::size_t i = 0; i < tb.size(); ++i) inB.emplace(tb[i].name, i);
    missing = 0;
    for (const auto& t : ta) missing += inB.count(t.name) ? 0 : 1;
    double worst = 0;
    for (std::uint32_t tick : ticks) {
        // The matrices come in the order of the tracks, so index i of `wa` belongs to ta[i] and
        // the index found by name belongs to `wb`.
        const std::vector<D3DXMATRIX> wa = xi::WorldMatrices(ta, tick), wb = xi::WorldMatrices(tb, tick);
        for (std::size_t i = 0; i < ta.size(); ++i) {
            auto it = inB.find(ta[i].name);
            if (it == inB.end()) continue;
            // Row 3 of these matrices holds the translation. The three axes are compared one by
            // one, so the result is the largest difference along an axis; a turned frame shows in
            // the places of its children.
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(static_cast<double>(wa[i].m[3][c]) - wb[it->second].m[3][c]));
        }
    }
    // Dividing by the size makes the limit independent of the file's units: with a limit of 1e-5,
    // a skeleton of size 2 may be off by less than 0.00002.
    return worst / xi::SkeletonSize(a.frames);
}

// ---------------------------------------------------------------- convert

// Every readable source converted to every written format and read back:
// the same world poses at every key time of the source, within 1e-5 of the
// skeleton's size, and the same frames by name.
TEST_F(MotionFiles, ConvertKeepsTheWorldPosesBetweenEveryPairOfFormats) {
    // The walk also enters as a GLB and a BVH made here, so formats the tool writes are tested as
    // sources too.
    std::vector<fs::path> sources = {kSample / "walk.x"};
    ASSERT_EQ(Velmora("convert \"" + (kSample / "walk.x").string() + "\" walk.glb").code, 0);
    sources.push_back(Path("walk.glb"));
    ASSERT_EQ(Velmora("convert \"" + (kSample / "walk.x").string() + "\" walk.bvh").code, 0);
    sources.push_back(Path("walk.bvh"));
    // The formats only others write: the committed files made by a real exporter.
    const fs::path data = fs::path(VELMORA_SOURCE_DIR) / "tests/host/ximport/data";
    if (fs::exists(data))
        for (const auto& entry : fs::directory_iterator(data)) {
            const std::string ext = entry.path().extension().string();
            // Other files in the folder are passed over, since they need not be motion files.
            if (ext == ".fbx" || ext == ".dae" || ext == ".bvh") sources.push_back(entry.path());
        }
    for (const fs::path& source : sources) {
        const xi::Character in = Read(source);
        // Without an animation there are no key times at which to compare poses.
        if (in.animations.empty()) continue;
        for (const char* ext : {".x", ".glb", ".gltf", ".bvh"}) {
            SCOPED_TRACE(source.filename().string() + " -> " + ext);
            // The "-out" keeps a conversion from writing over its own source: walk.glb to .glb
            // gives walk-out.glb. The three walks share a stem, so later ones replace the outputs
            // of earlier ones, which have been read back by then.
            const std::string out = source.stem().string() + "-out" + ext;
            const Result run = Velmora("convert \"" + source.string() + "\" " + out);
            ASSERT_EQ(run.code, 0) << run.err;
            EXPECT_NE(run.out.find("wrote " + out), std::string::npos) << run.out;
            const xi::Character back = Read(Path(out));
            // Must be fatal, because the lines below take animation 0 of the file read back.
            ASSERT_FALSE(back.animations.empty());
            // A BVH file is sampled at its frame rate: compared at its frames.
            std::vector<std::uint32_t> ticks = std::string(ext) == ".bvh" ? xi::KeyTicks(back.animations[0].tracks)
                                                                          : xi::KeyTicks(in.animations[0].tracks);
            int missing = 0;
            // The source comes first, so its skeleton sets the scale and `missing` counts source
            // frames that the conversion lost.
            EXPECT_LT(WorldDifference(in, 0, back, 0, ticks, missing), 1e-5);
            EXPECT_EQ(missing, 0);
        }
    }
}

TEST_F(MotionFiles, ConvertedFilesAreMotionsOfTheLibrary) {
    const std::string reference = (kSample / "character.x").string();
    // One motion is written in three formats, so the library must report the same length for each,
    // whichever importer read it.
    for (const char* out : {"wave.glb", "wave.bvh", "wave.x"}) {
        SCOPED_TRACE(out);
        ASSERT_EQ(Velmora("convert \"" + (kSample / "wave.x").string() + "\" " + out).code, 0);
    }
    ASSERT_EQ(Velmora("bank new hero.vsc --reference \"" + reference + "\"").code, 0);
    const Result added = Velmora("bank add hero.vsc wave.glb wave.bvh wave.x");
    EXPECT_EQ(added.code, 0) << added.err;
    const Result listed = Velmora("bank list hero.vsc --json");
    const auto json = nlohmann::json::parse(listed.out);
    ASSERT_EQ(json["motions"].size(), 3u);
    // Frames are reported as a real number, so rounding of times in a file may move it slightly
    // off 50.
    for (const auto& m : json["motions"]) EXPECT_NEAR(m["frames"].get<double>(), 50.0, 1e-3) << m.dump();
}

TEST_F(MotionFiles, ConvertPicksTheNamedAnimationAndRefusesWhatItCannotDo) {
    const std::string walk = (kSample / "walk.x").string();
    // Stands for an earlier output of the user's. The cases that name it as their output must fail
    // without touching it.
    Write("kept.glb", "old bytes");
    struct Case {
        std::string args;
        // In these rows 1 goes with a file or folder that could not supply or take the motion, and
        // 2 with arguments that the command does not accept.
        int code;
        std::string message;
    } cases[] = {
        {"\"" + walk + "#Run\" kept.glb", 1, "walk.x: no animation named 'Run'; the file holds 'Walk'"},
        {"\"" + walk + "\" out.fbx", 2, "out.fbx: unknown output format (write .x, .glb, .gltf or .bvh)"},
        {"missing.bvh kept.glb", 1, "missing.bvh: cannot open the file"},
        {"\"" + walk + "\" w.bvh --order XYQ", 2, "--order: XYQ not in {XYZ,XZY,YXZ,YZX,ZXY,ZYX}"},
        // The two files the other way round: the one to write is missing, the one to read is a motion.
        {"out.bvh \"" + walk + "\"", 2,
         "out.bvh does not exist and " + walk + " is a motion file: the file to read comes first"},
        {"\"" + walk + "\" no-such-folder/w.x", 1, "no-such-folder/w.x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result run = Velmora("convert " + c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(ReadText(Path("kept.glb")), "old bytes");
    }
    // The counterpart of the first refused case: the same file with a name it does hold after the
    // "#".
    const Result chosen = Velmora("convert \"" + walk + "#Walk\" walk.glb");
    ASSERT_EQ(chosen.code, 0) << chosen.err;
    EXPECT_EQ(Read(Path("walk.glb")).animations.size(), 1u);
}

// ---------------------------------------------------------------- info FILE

TEST_F(MotionFiles, InfoDescribesAnyFileAsTextAndJson) {
    const std::string character = (kSample / "character.x").string();
    const Result text = Velmora("info \"" + character + "\"");
    ASSERT_EQ(text.code, 0) << text.err;
    // Fragments are searched for instead of whole lines, so that counts and columns after them can
    // change; "meshes: 1 (1 skinned" stops before the rest of its bracket.
    for (const char* line : {"format: X file (text, 32-bit floats)\n", "skeleton: 22 frames\n", "Hips ",
                             "meshes: 1 (1 skinned", "animations: 1\n", "Idle "})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << " in\n" << text.out;

    // The JSON is checked on a GLB, since the coordinate conversion listed below belongs to
    // reading glTF.
    ASSERT_EQ(Velmora("convert \"" + (kSample / "walk.x").string() + "\" walk.glb").code, 0);
    const Result json = Velmora("info walk.glb --json");
    ASSERT_EQ(json.code, 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["format"], "glTF 2.0 (binary)");
    EXPECT_EQ(doc["units"], "metres");
    EXPECT_EQ(doc["conversions"][0], "mirrored z: right-handed to left-handed");
    ASSERT_EQ(doc["skeleton"].size(), 22u);
    EXPECT_EQ(doc["skeleton"][1]["name"], "Hips");
    EXPECT_EQ(doc["skeleton"][1]["parent"], 0);
    // Fatal size checks come before the indexing. Frame 1 is Hips under frame 0, and its offset is
    // in the metres that `units` reports.
    EXPECT_NEAR(doc["skeleton"][1]["offset"][1].get<double>(), 0.95, 1e-6);
    ASSERT_EQ(doc["animations"].size(), 1u);
    EXPECT_EQ(doc["animations"][0]["name"], "Walk");
    // 1.2 seconds at 25 frames a second make 30 frames, the length that the retargeting test reads
    // from the library.
    EXPECT_NEAR(doc["animations"][0]["seconds"].get<double>(), 1.2, 1e-6);
    EXPECT_NEAR(doc["animations"][0]["framesPerSecond"].get<double>(), 25.0, 1e-6);

    const Result missing = Velmora("info missing.fbx");
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("missing.fbx: cannot open the file"), std::string::npos) << missing.err;
    // A failed command leaves its output empty, so a script that reads it does not get half a
    // description.
    EXPECT_TRUE(missing.out.empty());
}

}  // namespace

namespace {

// ---------------------------------------------------------------- retargeting

// The sample walk as a BVH whose bones are named as a store's rig names them.
void WriteRenamedWalk(const MotionFilesFixture& files, const std::string& name) {
    // A fatal failure leaves just this function, not the test that called it; a test notices the
    // missing file at its next command.
    ASSERT_EQ(files.Velmora("convert \"" + (kSample / "walk.x").string() + "\" plain.bvh").code, 0);
    std::string text = ReadText(files.Path("plain.bvh"));
    // Five bones get new names and the others keep theirs, so the mapping has to cope with a
    // mixture.
    for (const char* bone : {"Hips", "LeftUpperLeg", "RightUpperLeg", "LeftLowerArm", "RightLowerArm"}) {
        // The leading space and the line end make the search match a whole name at the end of its
        // line, not a part of a longer one.
        const std::string from = std::string(" ") + bone + "\n";
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << bone;
        text.replace(at, from.size(), std::string(" rig:") + bone + "\n");
    }
    files.Write(name, text);
}

}  // namespace

TEST_F(MotionFiles, RetargetOnAddCheckAndConvert) {
    const std::string reference = "\"" + (kSample / "character.x").string() + "\"";
    WriteRenamedWalk(*this, "rig.bvh");
    ASSERT_EQ(Velmora("bank new hero.vsc --reference " + reference).code, 0);
    // Taken before the refused commands, and compared after each of them.
    const std::string before = ReadText(Path("hero.vsc"));

    // Without --retarget the names do not fit; with it the motion has the reference's bones.
    EXPECT_EQ(Velmora("bank add hero.vsc rig.bvh --no").code, 2);
    // Crosses the hands on purpose: an automatic mapping would not pair them so. The line with "#"
    // is a comment in the map.
    Write("swap.map", "# hands by hand\nLeftHand RightHand\nRightHand LeftHand\n");
    Write("unknown.map", "Spine rig:Spine\n");
    // A valid BVH of one joint and one frame, so the refusal must come from the retargeting and
    // not from the reader.
    Write("stick.bvh",
          "HIERARCHY\nROOT a\n{\n OFFSET 0 0 0\n CHANNELS 3 Zrotation Xrotation Yrotation\n End Site\n {\n"
          "  OFFSET 0 1 0\n }\n}\nMOTION\nFrames: 1\nFrame Time: 0.04\n0 0 0\n");
    struct Refused {
        std::string args;
        int code;
        std::string message;
    } refused[] = {
        {"rig.bvh --bone-map swap.map", 109, "--bone-map"},  // needs --retarget
        {"rig.bvh --retarget --bone-map missing.map", 1, "missing.map: cannot open the file"},
        {"rig.bvh --retarget --bone-map unknown.map", 1, "unknown.map:1: no bone \"rig:Spine\""},
        {"stick.bvh --retarget", 1, "stick.bvh: cannot be retargeted: "},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.args);
        const Result run = Velmora("bank add hero.vsc " + r.args);
        // For the row marked 109 any failing exit code will do, and the message is what identifies
        // the refusal. The other rows must match their code exactly.
        if (r.code == 109) EXPECT_NE(run.code, 0);
        else EXPECT_EQ(run.code, r.code);
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        EXPECT_EQ(ReadText(Path("hero.vsc")), before) << "the scene is left as it was";
    }
    const Result added = Velmora("bank add hero.vsc rig.bvh --retarget");
    ASSERT_EQ(added.code, 0) << added.err;
    ASSERT_EQ(Velmora("bank add hero.vsc rig.bvh --retarget --bone-map swap.map").code, 0);
    // Motions are listed in the order they were added: 0 is the automatic one, 1 the one with the
    // map.
    const auto listed = nlohmann::json::parse(Velmora("bank list hero.vsc --json").out);
    EXPECT_EQ(listed["motions"][0]["retarget"], "automatic");
    // The map was given by its bare name but is listed with its full path, so it can be found from
    // another working directory.
    EXPECT_EQ(listed["motions"][1]["retarget"], Path("swap.map").string());
    EXPECT_NEAR(listed["motions"][0]["frames"].get<double>(), 30.0, 1e-4);
    EXPECT_NE(Velmora("bank list hero.vsc").out.find("retargeted by swap.map"), std::string::npos);

    // The file changes: update converts it again (it still has the reference's bones).
    std::filesystem::last_write_time(Path("rig.bvh"),
                                     std::filesystem::last_write_time(Path("rig.bvh")) + std::chrono::seconds(5));
    // The bytes of rig.bvh are unchanged; its write time alone has moved, by five seconds. The
    // motion has to keep its retarget setting through the update, or the renamed bones would no
    // longer fit.
    const Result updated = Velmora("bank update hero.vsc");
    EXPECT_EQ(updated.code, 0) << updated.err;
    EXPECT_NE(updated.out.find("motion 0 "), std::string::npos) << updated.out;
    EXPECT_EQ(nlohmann::json::parse(Velmora("bank list hero.vsc --json").out)["motions"][0]["retarget"], "automatic");

    // check prints the mapping; convert writes the motion onto the reference.
    const Result checked = Velmora("bank check " + reference + " rig.bvh --retarget");
    ASSERT_EQ(checked.code, 0) << checked.err;
    for (const char* row : {"mapping of rig.bvh onto the reference set:", " rig:LeftUpperLeg ", "left upper leg",
                            "name and place", "carries the hips' travel"})
        EXPECT_NE(checked.out.find(row), std::string::npos) << row << " in\n" << checked.out;
    const Result converted = Velmora("convert rig.bvh onto.x --retarget-to " + reference);
    ASSERT_EQ(converted.code, 0) << converted.err;
    // The walk with its original names is the yardstick. Since the retargeted file has the
    // reference's bones, no name may be missing, although the source rig had five others.
    const xi::Character onto = Read(Path("onto.x")), walk = Read(kSample / "walk.x");
    ASSERT_EQ(onto.frames.size(), walk.frames.size());
    int missing = 0;
    // The limit is ten times that of a plain conversion, since the motion also passes through BVH
    // text and the mapping.
    EXPECT_LT(WorldDifference(walk, 0, onto, 0, xi::KeyTicks(walk.animations[0].tracks), missing), 1e-4);
    EXPECT_EQ(missing, 0);
}

// Hostile files through the commands users run: each refused with the exit
// code and a message that says what and where, and the scene left byte for
// byte as it was (a new scene not made at all).
TEST_F(MotionFiles, HostileFilesAreRefusedAndTheSceneIsLeftAsItWas) {
    const std::string head =
        "HIERARCHY\nROOT Hips\n{\n OFFSET 0 0 0\n CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation "
        "Yrotation\n JOINT Leg\n {\n  OFFSET 0 -1 0\n  CHANNELS 3 Zrotation Xrotation Yrotation\n  End Site\n  {\n"
        "   OFFSET 0 -1 0\n  }\n }\n}\nMOTION\n";
    const std::string frame = "0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000\n";
    // Opens 300 nested joints, j0 to j299, and closes none. The message is checked just for the
    // file's name, as the reader may stop at the depth or at the missing braces.
    std::string deep = "HIERARCHY\nROOT j0\n{\n OFFSET 0 0 0\n CHANNELS 3 Zrotation Xrotation Yrotation\n";
    for (int i = 1; i < 300; ++i) deep += "JOINT j" + std::to_string(i) + "\n{\n OFFSET 0 1 0\n";
    std::string fbx;
    {
        // The first half of a real file, so it starts as a proper FBX and breaks off inside its
        // contents.
        const std::string whole = ReadText(fs::path(VELMORA_SOURCE_DIR) / "tests/host/ximport/data/pivots.fbx");
        fbx = whole.substr(0, whole.size() / 2);
    }
    // Messages that end after a position or a name leave the wording of the reason open. In
    // nan.bvh value 4 is Zrotation, after the three positions. The text of old.fbx is given a
    // length of 27 because it contains zero bytes, at which a plain C string would end.
    struct Case {
        std::string name, text, message;
    } cases[] = {
        {"channel.bvh", std::string(head).replace(head.find("Xrotation Yrotation\n JOINT"), 9, "Wrotation"),
         "channel.bvh:5: unknown channel \"Wrotation\" in joint \"Hips\""},
        {"short.bvh", head + "Frames: 2\nFrame Time: 0.04\n" + frame + "0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000\n",
         "short.bvh:20: "},
        {"long.bvh", head + "Frames: 1\nFrame Time: 0.04\n" + frame + frame, "long.bvh:20: "},
        {"time.bvh", head + "Frames: 1\nFrame Time: -0.04\n" + frame, "time.bvh:18: Frame Time \"-0.04\" is negative"},
        {"nan.bvh", head + "Frames: 1\nFrame Time: 0.04\n0 0 0 nan 0 0 0 0 0\n",
         "nan.bvh:19: frame 1, value 4 (Zrotation of joint \"Hips\"): \"nan\" is not a finite number"},
        {"twice.bvh",
         std::string(head).replace(head.find("JOINT Leg"), 9, "JOINT Hips") + "Frames: 1\nFrame Time: 0.04\n" + frame,
         "twice.bvh:6: joint name \"Hips\" is used twice (lines 2 and 6)"},
        {"deep.bvh", deep, "deep.bvh:"},
        {"cut.fbx", fbx, "cut.fbx: "},
        {"old.fbx", std::string("Kaydara FBX Binary  \0\x1a\0\xd4\x17\0\0", 27) + std::string(64, '\0'), "old.fbx: "},
        {"bad.dae", "<?xml version=\"1.0\"?>\n<COLLADA><asset>", "bad.dae: "},
        {"draco.gltf",
         "{\"asset\":{\"version\":\"2.0\"},\"extensionsUsed\":[\"KHR_draco_mesh_compression\"],"
         "\"extensionsRequired\":[\"KHR_draco_mesh_compression\"],\"nodes\":[{\"name\":\"a\"}],"
         "\"skins\":[{\"joints\":[0]}]}",
         "draco.gltf: KHR_draco_mesh_compression is not supported"},
    };
    ASSERT_EQ(Velmora("bank new hero.vsc --reference \"" + (kSample / "character.x").string() + "\"").code, 0);
    const std::string before = ReadText(Path("hero.vsc"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.name, c.text);
        // The same file is tried as a motion to add, as a reference, as a file to describe and as
        // one to convert, since a user can bring it in by each of these ways.
        for (const std::string& command : {"bank add hero.vsc " + c.name, "bank new new.vsc --reference " + c.name,
                                           "info " + c.name, "convert " + c.name + " out.glb"}) {
            SCOPED_TRACE(command);
            const Result run = Velmora(command);
            EXPECT_EQ(run.code, 1);
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        }
        // Checked once the four commands have run: the library must be unchanged, and neither the
        // new scene nor the conversion may have left a file.
        EXPECT_EQ(ReadText(Path("hero.vsc")), before);
        EXPECT_FALSE(fs::exists(Path("new.vsc")));
        EXPECT_FALSE(fs::exists(Path("out.glb")));
    }
}

namespace {

// A glTF file of two joints, Root and Arm one unit above it, Arm turned by
// the quaternion (0, 0, z, w); no animation.
std::string TwoJointGltf(double z, double w) {
    // std::to_string writes six decimals, so 0.38268343 is stored as 0.382683; the check of the
    // held pose allows 1e-5 for that. The skin makes the two nodes joints.
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
           "\"nodes\":[{\"name\":\"Root\",\"children\":[1]},{\"name\":\"Arm\",\"translation\":[0,1,0],"
           "\"rotation\":[0,0," +
           std::to_string(z) + "," + std::to_string(w) + "]}],\"skins\":[{\"joints\":[0,1]}]}";
}

}  // namespace

// A file with a skeleton and no animation is a pose: `bank add` and `bank
// check` take it as a motion of one frame and say that it holds the file's
// pose; grouped with the default mask and looping, `play` holds that pose
// (not the reference's) at every frame.
TEST_F(MotionFiles, APoseFileIsAMotionThatHoldsItsPose) {
    Write("rest.gltf", TwoJointGltf(0, 1));
    // These are the sine and cosine of 22.5 degrees, so Arm is turned by 45 degrees about z, while
    // rest.gltf leaves it unturned. The two poses can therefore be told apart by rz.
    Write("aim.gltf", TwoJointGltf(0.38268343, 0.92387953));
    ASSERT_EQ(Velmora("bank new hero.vsc --reference rest.gltf").code, 0);
    const Result checked = Velmora("bank check rest.gltf aim.gltf");
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_NE(checked.out.find("aim.gltf: holds no animation: the motion holds the file's pose"), std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("1 of 1 motions fit"), std::string::npos) << checked.out;
    const Result added = Velmora("bank add hero.vsc aim.gltf");
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_NE(added.out.find("0      aim.gltf  1       yes\n"), std::string::npos) << added.out;
    EXPECT_NE(added.out.find("\naim.gltf: holds no animation: the motion holds the file's pose\n"), std::string::npos)
        << added.out;
    // The motion is called aim, after its file without the extension. Looping matters because one
    // frame has to last for the whole playback.
    const Result grouped = Velmora("bank group hero.vsc aim --loop");
    ASSERT_EQ(grouped.code, 0) << grouped.err;
    EXPECT_NE(grouped.out.find("mask 0 'Main Motion', loop yes"), std::string::npos) << grouped.out;

    Write("hold.timeline", "0 play aim\n");
    const Result played = Velmora("play hero.vsc hold.timeline --seconds 2 --out hold.csv --quiet");
    ASSERT_EQ(played.code, 0) << played.err;
    std::istringstream csv(ReadText(Path("hold.csv")));
    std::string line;
    std::getline(csv, line);  // header: frame, time, bone, parent, sx sy sz, rx ry rz rw, ...
    // Holds the different turns of Arm as printed text. If the pose is held, the rows of all
    // frames leave a single entry.
    std::set<std::string> rotations;
    int frames = 0;
    while (std::getline(csv, line)) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        // Cells 9 and 10 are read below, so a row needs at least eleven.
        ASSERT_GT(cells.size(), 10u) << line;
        if (cells[2] != "Arm") continue;
        ++frames;
        rotations.insert(cells[9] + "," + cells[10]);  // rz, rw
    }
    EXPECT_EQ(frames, 50) << "two seconds at 25 frames a second";
    // Fatal because the next check reads the first entry of the set.
    ASSERT_EQ(rotations.size(), 1u) << "the pose is held";
    // A quaternion and its negative are the same turn, so the sign of rz is ignored. The
    // reference's pose would give 0 here.
    EXPECT_NEAR(std::abs(std::stod(rotations.begin()->substr(0, rotations.begin()->find(',')))), 0.38268343, 1e-5)
        << "the aim's turn, not the rest's";
}

// A scene file where a motion or a character file is expected is named as
// what it is, by every command that reads one.
TEST_F(MotionFiles, ASceneFileIsNamedAsOneWhereAMotionFileIsExpected) {
    const std::string character = "\"" + (kSample / "character.x").string() + "\"";
    ASSERT_EQ(Velmora("bank new hero.vsc --reference " + character).code, 0);
    // The scene has to hold a motion 0 for the reload case below to name.
    ASSERT_EQ(Velmora("bank add hero.vsc \"" + (kSample / "walk.x").string() + "\"").code, 0);
    const std::string before = ReadText(Path("hero.vsc"));
    struct Case {
        std::string command;
        int code;
        // Says which stream carries the message: a checked motion that does not fit is a row of
        // the result, while the other commands fail with an error.
        bool toOut;  // bank check tells it in its table
    } cases[] = {
        {"bank add hero.vsc hero.vsc", 1, false},               // a motion
        {"bank check " + character + " hero.vsc", 2, true},     // a motion to check
        {"bank check hero.vsc " + character, 1, false},         // the character to check against
        {"bank new other.vsc --reference hero.vsc", 1, false},  // a library's character
        {"bank reload hero.vsc 0 hero.vsc", 1, false},          // the file to reload a motion from
        {"info hero.vsc", 1, false},                            // a file to describe
        {"convert hero.vsc out.glb", 1, false},                 // a file to convert
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Result run = Velmora(c.command);
        EXPECT_EQ(run.code, c.code);
        const std::string& said = c.toOut ? run.out : run.err;
        EXPECT_NE(said.find("hero.vsc: a scene file, not a motion file"), std::string::npos) << run.out << run.err;
        // The general complaint of the X reader would be misleading here, so it must not appear
        // beside the right one.
        EXPECT_EQ(run.err.find("not an .x file"), std::string::npos) << run.err;
        // In several cases hero.vsc is both the library to change and the file to read, and it
        // must come through unchanged.
        EXPECT_EQ(ReadText(Path("hero.vsc")), before);
        EXPECT_FALSE(fs::exists(Path("other.vsc")));
    }
}
