// BVH files: the reader against three.js's BVHLoader (under node), assimp
// and Blender's own reading and writing of a file; hostile files as a table
// of errors; the writer read back, in every rotation order and from the
// sample character.
#include <unistd.h>
#include <gtest/gtest.h>

#if VELMORA_TEST_ASSIMP
#include <assimp/cimport.h>
#include <assimp/scene.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/ximport/bvh.h"
#include "host/ximport/formats.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;

using Vec = std::array<double, 3>;
using Pose = std::vector<Vec>;  // every frame's world position at one time

const fs::path kData = fs::path(VELMORA_SOURCE_DIR) / "tests/host/ximport/data";

struct Read {
    velmora::Status status;
    xi::Character character;
};

Read ReadText(const std::string& text, const std::string& path = "test.bvh") {
    velmora::Result<xi::Character> read = xi::ReadBvh(text, path);
    return {read, std::move(read.value)};
}

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The frames' world positions at `tick`, mirrored back into the right-handed
// frame of BVH files, three.js, assimp and Blender: (x, y, -z).
Pose RightHanded(const std::vector<dx8::MatrixTrack>& tracks, std::uint32_t tick) {
    Pose pose;
    for (const D3DXMATRIX& m : xi::WorldMatrices(tracks, tick)) pose.push_back({m._41, m._42, -m._43});
    return pose;
}

// The ticks of a file's frames (those of its keys; the rest pose alone
// without keys).
std::vector<std::uint32_t> FrameTicks(const xi::Character& c) {
    std::vector<std::uint32_t> ticks;
    if (!c.animations.empty()) ticks = xi::KeyTicks(c.animations[0].tracks);
    if (ticks.empty()) ticks.push_back(0);
    return ticks;
}

const std::vector<dx8::MatrixTrack>& Played(const xi::Character& c) {
    return c.animations.empty() ? c.frames : c.animations[0].tracks;
}

double Distance(const Vec& a, const Vec& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// The largest distance between two poses of every frame, against `size`.
double Worst(const std::vector<Pose>& ours, const std::vector<Pose>& theirs, double size) {
    double worst = 0;
    EXPECT_EQ(ours.size(), theirs.size());
    for (std::size_t f = 0; f < ours.size() && f < theirs.size(); ++f) {
        EXPECT_EQ(ours[f].size(), theirs[f].size()) << "frame " << f;
        for (std::size_t j = 0; j < ours[f].size() && j < theirs[f].size(); ++j)
            worst = std::max(worst, Distance(ours[f][j], theirs[f][j]));
    }
    return worst / size;
}

std::vector<Pose> OurPoses(const xi::Character& c) {
    std::vector<Pose> poses;
    for (std::uint32_t tick : FrameTicks(c)) poses.push_back(RightHanded(Played(c), tick));
    return poses;
}

std::vector<std::string> Names(const std::vector<dx8::MatrixTrack>& tracks) {
    std::vector<std::string> names;
    for (const auto& t : tracks) names.push_back(t.name);
    return names;
}

// A skeleton with every kind of joint, each rotation in `order` ("ZXY":
// Zrotation Xrotation Yrotation): the root moving, a chain ending in an End
// Site, a leaf joint without one, a joint without channels; angles all
// round the circle.
std::string OrderedFile(const std::string& order, int frames) {
    std::string rot;
    for (char c : order) rot += std::string(rot.empty() ? "" : " ") + c + "rotation";
    std::string s = "HIERARCHY\nROOT Hips\n{\n  OFFSET 0 0 0\n  CHANNELS 6 Xposition Yposition Zposition " + rot +
                    "\n"
                    "  JOINT Spine\n  {\n    OFFSET 0 10 1\n    CHANNELS 3 " +
                    rot +
                    "\n"
                    "    JOINT Head\n    {\n      OFFSET 0 8 -2\n      CHANNELS 3 " +
                    rot +
                    "\n"
                    "      End Site\n      {\n        OFFSET 0 6 3\n      }\n    }\n"
                    "    JOINT Arm\n    {\n      OFFSET 5 6 0\n      CHANNELS 3 " +
                    rot +
                    "\n"
                    "      JOINT Hand\n      {\n        OFFSET 9 0 1\n        CHANNELS 3 " +
                    rot +
                    "\n      }\n    }\n  }\n"
                    "  JOINT Leg\n  {\n    OFFSET -3 -2 0\n    CHANNELS 0\n"
                    "    End Site\n    {\n      OFFSET 0 -15 2\n    }\n  }\n}\n";
    s += "MOTION\nFrames: " + std::to_string(frames) + "\nFrame Time: 0.0333333\n";
    char value[32];
    for (int f = 0; f < frames; ++f) {
        for (int k = 0; k < 18; ++k) {
            const double v = k < 3 ? f * 1.5 + k : std::fmod(f * 47.0 + k * 71.0, 340.0) - 170.0;
            std::snprintf(value, sizeof value, "%s%.3f", k ? " " : "", v);
            s += value;
        }
        s += '\n';
    }
    return s;
}

// Channels in an interleaved order; position channels on joints below the
// root, some of them only, where OFFSET is 0 in the coordinates they give
// (there three.js, which adds OFFSET to them, agrees with reading them as
// the whole translation); joints with 2 and 4 channels.
const char* const kMixedFile = R"(HIERARCHY
ROOT Pelvis
{
	OFFSET 0 0 0
	CHANNELS 6 Zrotation Xposition Yrotation Yposition Xrotation Zposition
	JOINT Slide
	{
		OFFSET 0 4 0
		CHANNELS 4 Xposition Zrotation Zposition Xrotation
		JOINT Lift
		{
			OFFSET 2 0 1
			CHANNELS 3 Yposition Yrotation Xrotation
			End Site
			{
				OFFSET 0 3 0
			}
		}
	}
	JOINT Twist
	{
		OFFSET -2 1 0
		CHANNELS 2 Yrotation Zrotation
		End Site
		{
			OFFSET 1 1 1
		}
	}
}
MOTION
Frames: 3
Frame Time: 0.1
0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
30 1 -45 2 60 3 0.5 80 -1 -100 2.5 170 -30 45 -60
-150 -2 120 0.5 -89 -1 -1 -170 2 95 -3 -10 179 -120 135
)";

// ---------------------------------------------------------------- three.js

struct ThreeFile {
    std::string error;
    std::vector<Pose> frames;
};

// Each text as three.js's BVHLoader reads it (tests/host/ximport/
// bvh_oracle.mjs under node), or why it cannot be asked.
std::optional<std::vector<ThreeFile>> ReadWithThree(const std::vector<std::string>& texts, std::string& why) {
    const std::string node = VELMORA_NODE;
    if (node.empty() || node.ends_with("NOTFOUND")) {
        why = "node is not installed (scripts/deps.sh installs it)";
        return std::nullopt;
    }
    if (!fs::exists(fs::path(VELMORA_THREE_DIR) / "node_modules/three/examples/jsm/loaders/BVHLoader.js")) {
        why = "three.js is not installed in " VELMORA_THREE_DIR " (scripts/deps.sh installs it)";
        return std::nullopt;
    }
    const fs::path dir = fs::path(::testing::TempDir()) / ("velmora-bvh-three-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string command = "\"" + node + "\" \"" VELMORA_SOURCE_DIR "/tests/host/ximport/bvh_oracle.mjs\" \"" +
                          std::string(VELMORA_THREE_DIR) + "\"";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const fs::path file = dir / (std::to_string(i) + ".bvh");
        std::ofstream(file, std::ios::binary) << texts[i];
        command += " \"" + file.string() + "\"";
    }
    command += " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
        pclose(pipe);
    }
    fs::remove_all(dir);
    std::vector<ThreeFile> files;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "error") {
            files.push_back({line, {}});
        } else if (kind == "file") {
            std::size_t bones = 0, frames = 0;
            words >> bones >> frames;
            ThreeFile file;
            for (std::size_t f = 0; f < frames && std::getline(lines, line); ++f) {
                std::istringstream values(line);
                Pose pose(bones);
                for (Vec& p : pose) values >> p[0] >> p[1] >> p[2];
                file.frames.push_back(pose);
            }
            files.push_back(file);
        } else {
            files.push_back({"node said: " + line, {}});
        }
    }
    if (files.size() != texts.size()) {
        why = "bvh_oracle.mjs gave " + std::to_string(files.size()) + " answers for " + std::to_string(texts.size()) +
              " files:\n" + output;
        return std::nullopt;
    }
    return files;
}

// Rotation orders, position channels, End Sites, one frame and the layouts
// of real files, each read as three.js reads it: the same world positions of
// every joint and End Site at every frame, within 1e-5 of the skeleton's
// size.
TEST(BvhReader, MatchesThreeJsOnHandWrittenFiles) {
    const std::string zxy = OrderedFile("ZXY", 5);
    std::string spaced = "\xEF\xBB\xBF" + Replace(Replace(OrderedFile("YXZ", 4), "\n", "  \t\n\n\t"), " ", " \t  ");
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"order XYZ", OrderedFile("XYZ", 5)},
        {"order ZXY", zxy},
        {"order ZYX", OrderedFile("ZYX", 5)},
        {"order YXZ", OrderedFile("YXZ", 5)},
        {"interleaved, partial and non-root position channels", kMixedFile},
        {"one frame, Frame Time 0", Replace(OrderedFile("XZY", 1), "Frame Time: 0.0333333", "Frame Time: 0")},
        {"CR LF line ends", Replace(zxy, "\n", "\r\n")},
        {"tabs, extra blanks, blank lines, byte-order mark", spaced},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) texts.push_back(c.text);
    std::string why;
    const auto three = ReadWithThree(texts, why);
    if (!three) GTEST_SKIP() << why;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const Read ours = ReadText(texts[i]);
        ASSERT_TRUE(ours.status) << ours.status.error;
        ASSERT_TRUE((*three)[i].error.empty()) << (*three)[i].error;
        ASSERT_FALSE((*three)[i].frames.empty());
        EXPECT_LT(Worst(OurPoses(ours.character), (*three)[i].frames, xi::SkeletonSize(ours.character.frames)), 1e-5);
    }
}

// ---------------------------------------------------------------- the layout

// What a file says does not depend on how it is laid out or on the case of
// its keywords: each variant reads as the plain file does.
TEST(BvhReader, LayoutAndCaseDoNotChangeWhatIsRead) {
    const std::string plain = OrderedFile("ZXY", 3);
    std::string upper = plain;
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"HIERARCHY", "hierarchy"},
                                                                                   {"ROOT", "Root"},
                                                                                   {"JOINT", "joint"},
                                                                                   {"End Site", "END site"},
                                                                                   {"OFFSET", "Offset"},
                                                                                   {"CHANNELS", "channels"},
                                                                                   {"rotation", "ROTATION"},
                                                                                   {"position", "Position"},
                                                                                   {"MOTION", "motion"},
                                                                                   {"Frames:", "FRAMES:"},
                                                                                   {"Frame Time:", "frame time:"}})
        upper = Replace(upper, from, to);
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"CR LF", Replace(plain, "\n", "\r\n")},
        {"lone CR", Replace(plain, "\n", "\r")},
        {"tabs, blanks and blank lines", Replace(Replace(plain, "\n", " \t\n\n \t"), " ", "\t \v ")},
        {"byte-order mark", "\xEF\xBB\xBF" + plain},
        {"keywords and channels in any case", upper},
        {"braces on the name's line", Replace(Replace(plain, "\n  {", " {"), "\n    {", "{")},
        {"colons apart", Replace(Replace(plain, "Frames:", "Frames :"), "Time:", "Time :")},
        {"no line end at the end", plain.substr(0, plain.size() - 1)},
        {"plus signs", Replace(plain, " 1", " +1")},
    };
    const Read base = ReadText(plain);
    ASSERT_TRUE(base.status) << base.status.error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read variant = ReadText(c.text);
        ASSERT_TRUE(variant.status) << variant.status.error;
        EXPECT_EQ(variant.character.frames, base.character.frames);
        ASSERT_EQ(variant.character.animations.size(), 1u);
        EXPECT_EQ(variant.character.animations[0].tracks, base.character.animations[0].tracks);
    }
}

// ---------------------------------------------------------------- what is made

// The character: a frame per joint and End Site with its OFFSET (mirrored),
// keys only where there are channels, the motion's name, rate and ticks,
// what was converted; several ROOTs as several top-level frames.
TEST(BvhReader, MakesTheCharacterOfTheFile) {
    const std::string two = R"(HIERARCHY
ROOT A
{
	OFFSET 1 2 3
	CHANNELS 3 Xrotation Yrotation Zrotation
	JOINT Still
	{
		OFFSET 0 1 0
		CHANNELS 0
		End Site
		{
			OFFSET 0 0 4
		}
	}
}
ROOT B
{
	OFFSET 5 0 -1
	CHANNELS 1 Yposition
}
MOTION
Frames: 4
Frame Time: 0.0083333
0 0 90 7
0 0 0 8
90 0 0 9
0 90 0 10
)";
    const Read read = ReadText(two, "/motions/capture/walk fast.bvh");
    ASSERT_TRUE(read.status) << read.status.error;
    const xi::Character& c = read.character;
    EXPECT_EQ(Names(c.frames), (std::vector<std::string>{"A", "Still", "Still_End", "B"}));
    const std::vector<int> parents = {-1, 0, 1, -1};
    const std::vector<Vec> offsets = {{1, 2, -3}, {0, 1, 0}, {0, 0, -4}, {5, 0, 1}};
    ASSERT_EQ(c.frames.size(), 4u);
    ASSERT_EQ(c.data.frames.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(c.frames[i].name);
        EXPECT_EQ(c.frames[i].parent, parents[i]);
        EXPECT_TRUE(c.frames[i].hasName);
        D3DXMATRIX rest;
        D3DXMatrixTranslation(&rest, static_cast<float>(offsets[i][0]), static_cast<float>(offsets[i][1]),
                              static_cast<float>(offsets[i][2]));
        EXPECT_EQ(c.frames[i].rest, rest);
        EXPECT_EQ(c.data.frames[i].name, c.frames[i].name);
        EXPECT_EQ(c.data.frames[i].transform, rest);
    }
    EXPECT_EQ(c.format, "BVH");
    EXPECT_EQ(c.units, "the file's own (BVH files do not say)");
    EXPECT_EQ(c.conversions, (std::vector<std::string>{"mirrored z: right-handed to left-handed"}));
    ASSERT_EQ(c.animations.size(), 1u);
    const xi::Animation& a = c.animations[0];
    EXPECT_EQ(a.name, "walk fast");
    EXPECT_NEAR(a.keysPerSecond, 1 / 0.0083333, 1e-9);
    // Frame i at i x 0.0083333 s: 39.99984 ticks apart, rounded.
    const std::vector<std::uint32_t> ticks = {0, 40, 80, 120};
    ASSERT_EQ(a.tracks[0].rotationKeys.size(), 4u);
    for (std::size_t f = 0; f < 4; ++f) EXPECT_EQ(a.tracks[0].rotationKeys[f].tick, ticks[f]);
    EXPECT_TRUE(a.tracks[0].translationKeys.empty());
    for (std::size_t i : {1, 2}) {
        EXPECT_TRUE(a.tracks[i].rotationKeys.empty() && a.tracks[i].translationKeys.empty()) << a.tracks[i].name;
        EXPECT_EQ(a.tracks[i].rest, c.frames[i].rest);
    }
    // A joint with some position channels takes the others from its OFFSET.
    ASSERT_EQ(a.tracks[3].translationKeys.size(), 4u);
    EXPECT_EQ(a.tracks[3].translationKeys[2].value, D3DXVECTOR3(5, 9, 1));
    EXPECT_TRUE(a.tracks[3].rotationKeys.empty());
    // Zrotation 90 about the file's z: the X file's rotation is (-x, -y, z, w)
    // of the file's quaternion (0, 0, sin 45, cos 45).
    const D3DXQUATERNION q = a.tracks[0].rotationKeys[0].value;
    EXPECT_NEAR(q.x, 0, 1e-7);
    EXPECT_NEAR(q.y, 0, 1e-7);
    EXPECT_NEAR(q.z, std::sqrt(0.5), 1e-7);
    EXPECT_NEAR(q.w, std::sqrt(0.5), 1e-7);

    struct Named {
        const char* path;
        const char* name;
    } names[] = {{"/a/walk.bvh", "walk"}, {"walk", "walk"}, {"x.tar.bvh", "x.tar"},
                 {"<stdin>", "motion"},   {"-", "motion"},  {"dir/.bvh", "motion"}};
    for (const Named& n : names) {
        const Read r = ReadText(two, n.path);
        ASSERT_TRUE(r.status) << r.status.error;
        EXPECT_EQ(r.character.animations[0].name, n.name) << n.path;
    }
    // No frames: a skeleton without a motion.
    const Read still = ReadText(Replace(two.substr(0, two.find("0 0 90 7")), "Frames: 4", "Frames: 0"));
    ASSERT_TRUE(still.status) << still.status.error;
    EXPECT_EQ(still.character.frames.size(), 4u);
    EXPECT_TRUE(still.character.animations.empty());
}

// ---------------------------------------------------------------- assimp

#if VELMORA_TEST_ASSIMP
// Every node's world position at every frame, as assimp gives them: its
// nodes depth first (End Sites included), each animated node from its keys
// (a key a frame), the others from their transformation.
std::vector<Pose> AssimpPoses(const std::string& text, std::string& error) {
    const aiScene* scene = aiImportFileFromMemory(text.data(), static_cast<unsigned>(text.size()), 0, "bvh");
    if (!scene || !scene->mRootNode || scene->mNumAnimations == 0) {
        error = aiGetErrorString();
        if (scene) aiReleaseImport(scene);
        return {};
    }
    std::vector<const aiNode*> nodes;
    std::vector<int> parents;
    std::vector<std::pair<const aiNode*, int>> stack{{scene->mRootNode, -1}};
    while (!stack.empty()) {
        const auto [node, parent] = stack.back();
        stack.pop_back();
        parents.push_back(parent);
        nodes.push_back(node);
        const int self = static_cast<int>(nodes.size() - 1);
        for (unsigned c = node->mNumChildren; c-- > 0;) stack.push_back({node->mChildren[c], self});
    }
    const aiAnimation* animation = scene->mAnimations[0];
    std::map<std::string, const aiNodeAnim*> channels;
    std::size_t frames = 1;
    for (unsigned c = 0; c < animation->mNumChannels; ++c) {
        const aiNodeAnim* channel = animation->mChannels[c];
        channels[channel->mNodeName.C_Str()] = channel;
        frames = std::max<std::size_t>({frames, channel->mNumPositionKeys, channel->mNumRotationKeys});
    }
    auto key = [](unsigned count, std::size_t f) { return std::min<std::size_t>(f, count - 1); };
    std::vector<Pose> poses;
    for (std::size_t f = 0; f < frames; ++f) {
        std::vector<aiMatrix4x4> world(nodes.size());
        Pose pose;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            aiMatrix4x4 local = nodes[i]->mTransformation;
            if (const auto it = channels.find(nodes[i]->mName.C_Str()); it != channels.end()) {
                const aiNodeAnim* ch = it->second;
                local = aiMatrix4x4(ch->mScalingKeys[key(ch->mNumScalingKeys, f)].mValue,
                                    ch->mRotationKeys[key(ch->mNumRotationKeys, f)].mValue,
                                    ch->mPositionKeys[key(ch->mNumPositionKeys, f)].mValue);
            }
            world[i] = parents[i] < 0 ? local : world[static_cast<std::size_t>(parents[i])] * local;
            pose.push_back({world[i].a4, world[i].b4, world[i].c4});
        }
        poses.push_back(pose);
    }
    aiReleaseImport(scene);
    return poses;
}
#endif

// Position channels on joints with an OFFSET that is not 0, which assimp
// reads as the whole translation (replacing OFFSET), and the file Blender's
// exporter wrote (position channels on every joint): the same world
// positions as assimp's at every frame.
TEST(BvhReader, MatchesAssimpOnPositionChannelsOverOffsets) {
#if !VELMORA_TEST_ASSIMP
    GTEST_SKIP() << "assimp was not found when configuring";
#else
    const std::string offsets = R"(HIERARCHY
ROOT Root
{
  OFFSET 3 90 -4
  CHANNELS 6 Xposition Yposition Zposition Yrotation Xrotation Zrotation
  JOINT Upper
  {
    OFFSET 2 10 1
    CHANNELS 6 Zrotation Xposition Yposition Zposition Xrotation Yrotation
    JOINT Lower
    {
      OFFSET 0 12 -3
      CHANNELS 6 Xposition Yposition Zposition Xrotation Zrotation Yrotation
      End Site
      {
        OFFSET 1 5 0
      }
    }
  }
}
MOTION
Frames: 3
Frame Time: 0.04
3 90 -4 0 0 0 0 2 10 1 0 0 0 12 -3 0 0 0
5 92 -1 30 -20 10 45 4 13 -2 60 -30 1 11 0 90 -45 120
-7 85 8 -150 80 -170 -100 -1 9 5 10 170 -2 15 -6 -60 30 -95
)";
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"non-zero OFFSET under position channels", offsets},
        {"Blender's export", FileText(kData / "bvh_blender_export.bvh")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.text.empty());
        const Read ours = ReadText(c.text);
        ASSERT_TRUE(ours.status) << ours.status.error;
        std::string error;
        const std::vector<Pose> theirs = AssimpPoses(c.text, error);
        ASSERT_FALSE(theirs.empty()) << error;
        EXPECT_LT(Worst(OurPoses(ours.character), theirs, xi::SkeletonSize(ours.character.frames)), 1e-5);
    }
#endif
}

// ---------------------------------------------------------------- Blender

// Blender's reading of a file (bvh_blender_positions.txt: each bone's head,
// and its tail where an End Site is) and of its own export of it: the
// positions of the joints and End Sites at every frame, within 1e-5 of the
// skeleton's size. The export holds each joint's whole translation in its
// position channels; read as three.js reads them it would not match.
TEST(BvhReader, ReadsAsBlenderPosesTheFileAndItsOwnExport) {
    struct Head {
        std::size_t frame;
        std::string bone;
        Vec head, tail;
    };
    std::vector<Head> blender;
    std::istringstream lines(FileText(kData / "bvh_blender_positions.txt"));
    for (Head h;
         lines >> h.frame >> h.bone >> h.head[0] >> h.head[1] >> h.head[2] >> h.tail[0] >> h.tail[1] >> h.tail[2];)
        blender.push_back(h);
    ASSERT_EQ(blender.size(), 6u * 7u);
    for (const char* file : {"bvh_blender_source.bvh", "bvh_blender_export.bvh"}) {
        SCOPED_TRACE(file);
        const Read ours = ReadText(FileText(kData / file));
        ASSERT_TRUE(ours.status) << ours.status.error;
        const std::vector<Pose> poses = OurPoses(ours.character);
        ASSERT_EQ(poses.size(), 6u);
        const std::vector<std::string> names = Names(ours.character.frames);
        const double size = xi::SkeletonSize(ours.character.frames);
        double worst = 0;
        int ends = 0;
        for (const Head& h : blender) {
            const auto joint = std::find(names.begin(), names.end(), h.bone);
            ASSERT_NE(joint, names.end()) << h.bone;
            worst = std::max(worst, Distance(poses[h.frame][static_cast<std::size_t>(joint - names.begin())], h.head));
            const auto end = std::find(names.begin(), names.end(), h.bone + xi::kEndSiteSuffix);
            if (end == names.end()) continue;
            worst = std::max(worst, Distance(poses[h.frame][static_cast<std::size_t>(end - names.begin())], h.tail));
            ++ends;
        }
        EXPECT_EQ(ends, 6 * 3);
        EXPECT_LT(worst / size, 1e-5);
    }
}

// ---------------------------------------------------------------- hostile files

const char* const kSmall = R"(HIERARCHY
ROOT Hips
{
  OFFSET 0 0 0
  CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation
  JOINT Chest
  {
    OFFSET 0 1 0
    CHANNELS 3 Zrotation Xrotation Yrotation
    End Site
    {
      OFFSET 0 1 0
    }
  }
}
MOTION
Frames: 2
Frame Time: 0.04
0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0
1.5 2.5 3.5 4.5 5.5 6.5 7.5 8.5 9.5
)";

std::string Nested(int joints) {
    std::string s = "HIERARCHY\nROOT j0\n{\nOFFSET 0 0 0\n";
    for (int i = 1; i < joints; ++i) s += "JOINT j" + std::to_string(i) + "\n{\nOFFSET 0 1 0\n";
    for (int i = 0; i < joints; ++i) s += "}\n";
    return s + "MOTION\nFrames: 1\nFrame Time: 0.04\n";
}

// Every error says the file, the line and what is wrong there (with the
// joint), and leaves the character empty.
TEST(BvhReader, RefusesHostileFilesSayingWhereAndWhat) {
    const std::string s = kSmall;
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    } cases[] = {
        {"empty", "", "test.bvh:1: the file is empty"},
        {"not BVH", "HIERARCH\n", "test.bvh:1: expected HIERARCHY, found \"HIERARCH\""},
        {"garbage for ROOT", Replace(s, "ROOT Hips", "ROOTS Hips"), "test.bvh:2: expected ROOT, found \"ROOTS\""},
        {"MOTION first", "HIERARCHY\nMOTION\n", "test.bvh:2: MOTION before any ROOT"},
        {"no name", Replace(s, "ROOT Hips", "ROOT"), "test.bvh:2: ROOT without a name"},
        {"no opening brace", Replace(s, "  JOINT Chest\n  {\n", "  JOINT Chest\n"),
         "test.bvh:7: expected \"{\" after JOINT \"Chest\", found \"OFFSET\""},
        {"no closing brace", Replace(s, "  }\n}\n", "  }\n"),
         "test.bvh:15: \"MOTION\" inside joint \"Hips\" (a \"}\" is missing)"},
        {"ends inside a joint", s.substr(0, s.find("  }\n}")),
         "test.bvh:14: the file ends inside joint \"Chest\" (a \"}\" is missing)"},
        {"garbage for a keyword", Replace(s, "CHANNELS 3", "CHANNEL 3"),
         "test.bvh:9: expected OFFSET, CHANNELS, JOINT, End Site or \"}\" in joint \"Chest\", found \"CHANNEL\""},
        {"no OFFSET", Replace(s, "    OFFSET 0 1 0\n    CHANNELS", "    CHANNELS"),
         "test.bvh:13: joint \"Chest\" has no OFFSET"},
        {"OFFSET after a child", Replace(s, "  }\n}", "  }\n  OFFSET 0 0 0\n}"),
         "test.bvh:15: the OFFSET of joint \"Hips\" comes after its children"},
        {"short OFFSET", Replace(s, "OFFSET 0 1 0\n    CHANNELS", "OFFSET 0 1\n    CHANNELS"),
         "test.bvh:9: the OFFSET of joint \"Chest\": \"CHANNELS\" is not a number"},
        {"overflowing OFFSET", Replace(s, "OFFSET 0 1 0\n    CHANNELS", "OFFSET 0 1e999 0\n    CHANNELS"),
         "test.bvh:8: the OFFSET of joint \"Chest\": \"1e999\" is out of range"},
        {"OFFSET beyond a float", Replace(s, "OFFSET 0 1 0\n    CHANNELS", "OFFSET 0 1 1e39\n    CHANNELS"),
         "test.bvh:8: the OFFSET of joint \"Chest\": \"1e39\" is out of range"},
        {"position beyond a float", Replace(s, "1.5 2.5", "1.5 -4e38"),
         "test.bvh:20: frame 2, value 2 (Yposition of joint \"Hips\"): out of range for a length"},
        {"NaN OFFSET", Replace(s, "      OFFSET 0 1 0", "      OFFSET 0 nan 0"),
         "test.bvh:12: the OFFSET of the End Site of joint \"Chest\": \"nan\" is not a finite number"},
        {"unknown channel",
         Replace(s, "Zrotation Xrotation Yrotation\n    End", "Zrotation Xrotaton Yrotation\n    End"),
         "test.bvh:9: unknown channel \"Xrotaton\" in joint \"Chest\""},
        {"channel twice", Replace(s, "CHANNELS 3 Zrotation Xrotation", "CHANNELS 3 Zrotation Zrotation"),
         "test.bvh:9: channel Zrotation appears twice in joint \"Chest\""},
        {"too many channels", Replace(s, "CHANNELS 3 Zrotation", "CHANNELS 7 Zrotation"),
         "test.bvh:9: joint \"Chest\" has 7 channels (at most 6"},
        {"fewer channel names than said", Replace(s, "CHANNELS 3 Zrotation", "CHANNELS 4 Zrotation"),
         "test.bvh:10: CHANNELS 4 of joint \"Chest\" lists only 3 channel names"},
        {"a count that is none", Replace(s, "CHANNELS 3", "CHANNELS three"),
         "test.bvh:9: the CHANNELS of joint \"Chest\": \"three\" is not a count"},
        {"duplicate joint names",
         Replace(s, "    End Site\n    {\n      OFFSET 0 1 0\n    }\n",
                 "    JOINT Hips\n    {\n      OFFSET 0 1 0\n    }\n"),
         "test.bvh:10: joint name \"Hips\" is used twice (lines 2 and 10)"},
        {"End Site named as a joint", Replace(s, "ROOT Hips", "ROOT Chest_End"),
         "test.bvh:10: the End Site of joint \"Chest\" would be named \"Chest_End\", as the joint at line 2 is"},
        {"End Sight", Replace(s, "End Site", "End Sight"),
         "test.bvh:10: expected \"End Site\" in joint \"Chest\", found \"End\" \"Sight\""},
        {"second End Site", Replace(s, "    }\n  }", "    }\n    End Site\n    {\n      OFFSET 0 1 0\n    }\n  }"),
         "test.bvh:14: joint \"Chest\" has a second End Site"},
        {"nested too deep", Nested(257), "test.bvh:770: joints nested deeper than 256 (inside joint \"j255\")"},
        {"Frames: missing", Replace(s, "Frames: 2", "Frame: 2"), "test.bvh:17: expected Frames:, found \"Frame:\""},
        {"Frames negative", Replace(s, "Frames: 2", "Frames: -2"), "test.bvh:17: Frames: \"-2\" is negative"},
        {"Frames not whole", Replace(s, "Frames: 2", "Frames: 2.5"),
         "test.bvh:17: Frames: \"2.5\" is not a whole number of frames"},
        {"Frames overflowing", Replace(s, "Frames: 2", "Frames: 99999999999999999999999"),
         "test.bvh:17: Frames: \"99999999999999999999999\" is too many"},
        {"Frames more than the bytes hold", Replace(s, "Frames: 2", "Frames: 100000"),
         "test.bvh:17: Frames: 100000 is more frames than the 72 bytes left can hold (9 values a frame)"},
        {"Frame Time missing", Replace(s, "Frame Time: 0.04\n", ""),
         "test.bvh:18: expected Frame Time:, found \"0.0\""},
        {"Frame Time infinite", Replace(s, "0.04", "inf"), "test.bvh:18: Frame Time: \"inf\" is not a finite number"},
        {"Frame Time NaN", Replace(s, "0.04", "nan"), "test.bvh:18: Frame Time: \"nan\" is not a finite number"},
        {"Frame Time negative", Replace(s, "0.04", "-0.04"), "test.bvh:18: Frame Time \"-0.04\" is negative"},
        {"Frame Time 0", Replace(s, "0.04", "0"), "test.bvh:18: Frame Time is 0 with 2 frames"},
        {"Frame Time below a tick", Replace(s, "0.04", "1e-5"),
         "test.bvh:18: Frame Time \"1e-5\" is shorter than a tick"},
        {"Frame Time too long", Replace(s, "0.04", "1e12"), "test.bvh:18: 2 frames of \"1e12\" s last longer"},
        {"too few values", Replace(s, "7.5 8.5 9.5", "7.5 8.5"),
         "test.bvh:20: frame 2 has 8 values, 9 expected: the first missing is Yrotation of joint \"Chest\""},
        {"too many values", Replace(s, "7.5 8.5 9.5", "7.5 8.5 9.5 10.5"),
         "test.bvh:20: frame 2 has more than 9 values"},
        {"fewer frames than said", Replace(s, "Frames: 2", "Frames: 3"),
         "test.bvh:21: the file ends after 2 of 3 frames (Frames: at line 17)"},
        {"more frames than said", Replace(s, "Frames: 2", "Frames: 1"),
         "test.bvh:20: more lines of values than Frames: 1 (line 17)"},
        {"NaN value", Replace(s, "1.5 2.5 3.5", "1.5 2.5 nan"),
         "test.bvh:20: frame 2, value 3 (Zposition of joint \"Hips\"): \"nan\" is not a finite number"},
        {"overflowing value", Replace(s, "3.5 4.5", "3.5 1e999"),
         "test.bvh:20: frame 2, value 4 (Zrotation of joint \"Hips\"): \"1e999\" is out of range"},
        {"garbage value", Replace(s, "7.5 8.5 9.5", "7.5 8x 9.5"),
         "test.bvh:20: frame 2, value 8 (Xrotation of joint \"Chest\"): \"8x\" is not a number"},
        {"values without channels",
         Replace(Replace(s, "CHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation", "CHANNELS 0"),
                 "CHANNELS 3 Zrotation Xrotation Yrotation", "CHANNELS 0"),
         "test.bvh:19: values after the MOTION header, but no joint has channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = ReadText(c.text);
        ASSERT_FALSE(read.status);
        EXPECT_EQ(read.status.error.substr(0, c.error.size()), c.error) << read.status.error;
        EXPECT_TRUE(read.character.frames.empty() && read.character.animations.empty());
    }
    // The deepest nesting read.
    const Read deepest = ReadText(Nested(256));
    ASSERT_TRUE(deepest.status) << deepest.status.error;
    EXPECT_EQ(deepest.character.frames.size(), 256u);
}

// Every truncation of a file, and every byte of it replaced by one that
// means something else: read or refused with the file's name first, never a
// crash, never half a character.
TEST(BvhReader, EveryTruncationAndByteIsReadOrRefused) {
    const std::string text = kMixedFile;
    std::vector<std::string> inputs;
    for (std::size_t n = 0; n < text.size(); ++n) inputs.push_back(text.substr(0, n));
    for (std::size_t i = 0; i < text.size(); ++i)
        for (char c : {'\0', '}', '9', '-', '\n'}) {
            std::string changed = text;
            changed[i] = c;
            inputs.push_back(changed);
        }
    int read = 0;
    for (const std::string& input : inputs) {
        const Read r = ReadText(input);
        if (r.status) {
            EXPECT_FALSE(r.character.frames.empty());
            ++read;
        } else {
            EXPECT_EQ(r.status.error.rfind("test.bvh:", 0), 0u) << r.status.error;
            EXPECT_TRUE(r.character.frames.empty());
        }
    }
    EXPECT_GT(read, 0);
}

// ---------------------------------------------------------------- the writer

// The motion of `c` and of `back` at each of back's frames, in this system's
// frame: the largest distance against c's size.
double RoundTripError(const xi::Character& c, int animation, const xi::Character& back) {
    const auto& original = animation < 0 ? c.frames : c.animations[static_cast<std::size_t>(animation)].tracks;
    double worst = 0;
    for (std::uint32_t tick : FrameTicks(back)) {
        const std::vector<D3DXMATRIX> a = xi::WorldMatrices(original, tick), b = xi::WorldMatrices(Played(back), tick);
        EXPECT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
            worst = std::max(worst, Distance({a[i]._41, a[i]._42, a[i]._43}, {b[i]._41, b[i]._42, b[i]._43}));
    }
    return worst / xi::SkeletonSize(c.frames);
}

// A file read, written in each of the six orders (named in any case) and read
// back: the same frames in the same order (End Sites too), the same frames
// and ticks, the same world positions at every frame within 1e-6 of the
// skeleton's size.
TEST(BvhWriter, RoundTripsInEveryOrder) {
    for (const char* file : {"bvh_blender_source.bvh", "bvh_blender_export.bvh"}) {
        const Read in = ReadText(FileText(kData / file));
        ASSERT_TRUE(in.status) << in.status.error;
        for (const char* order : {"XYZ", "xzy", "YXZ", "YZX", "ZXY", "zYx"}) {
            SCOPED_TRACE(std::string(file) + " " + order);
            std::string text;
            const velmora::Status written = xi::WriteBvh(in.character, 0, {order, 0}, text);
            ASSERT_TRUE(written) << written.error;
            EXPECT_TRUE(written.warnings.empty());
            std::string channels;
            for (int k = 0; k < 3; ++k)
                channels += std::string(" ") + static_cast<char>(std::toupper(order[k])) + "rotation";
            EXPECT_NE(text.find("CHANNELS 6 Xposition Yposition Zposition" + channels + "\n"), std::string::npos);
            const Read back = ReadText(text);
            ASSERT_TRUE(back.status) << back.status.error << "\n" << text;
            EXPECT_EQ(Names(back.character.frames), Names(in.character.frames));
            EXPECT_EQ(back.character.frames, in.character.frames);
            EXPECT_EQ(FrameTicks(back.character), FrameTicks(in.character));
            EXPECT_LT(RoundTripError(in.character, 0, back.character), 1e-6);
        }
    }
}

// The sample character's motions (X files) written with the default options
// and read back: every frame by name (leaf bones stay joints, without End
// Sites), the world positions at each written frame within 1e-5 of the
// skeleton's size; and the rest pose as one frame.
TEST(BvhWriter, WritesTheSampleCharacter) {
    for (const char* name : {"walk.x", "wave.x", "idle.x", "character.x"}) {
        SCOPED_TRACE(name);
        const velmora::Result<xi::Character> status =
            xi::ReadCharacter(std::string(VELMORA_SOURCE_DIR) + "/examples/sample/" + name);
        ASSERT_TRUE(status) << status.error;
        const xi::Character& in = status.value;
        for (int animation = in.animations.empty() ? -1 : 0; animation >= -1; --animation) {
            SCOPED_TRACE(animation);
            std::string text;
            const velmora::Status written = xi::WriteBvh(in, animation, {}, text);
            ASSERT_TRUE(written) << written.error;
            EXPECT_TRUE(written.warnings.empty()) << written.warnings[0];
            EXPECT_EQ(text.find("End Site"), std::string::npos);
            const Read back = ReadText(text, "sample.bvh");
            ASSERT_TRUE(back.status) << back.status.error;
            EXPECT_EQ(Names(back.character.frames), Names(in.frames));
            ASSERT_EQ(back.character.animations.size(), 1u);
            if (animation < 0) {
                EXPECT_EQ(FrameTicks(back.character), std::vector<std::uint32_t>{0});
            }
            EXPECT_LT(RoundTripError(in, animation, back.character), 1e-5);
        }
    }
}

// A joint turning about one axis twice round, and one pitching through 90
// degrees (where the first and last angles of ZXY turn about the same axis):
// the written angles move by small steps from frame to frame, as the
// motion does, and read back to the same motion.
TEST(BvhWriter, AnglesStayContinuous) {
    std::string text =
        "HIERARCHY\nROOT Spin\n{\n OFFSET 0 0 0\n CHANNELS 3 Yrotation Xrotation Zrotation\n"
        " JOINT Pitch\n {\n  OFFSET 0 5 0\n  CHANNELS 3 Zrotation Xrotation Yrotation\n"
        "  End Site\n  {\n   OFFSET 0 4 1\n  }\n }\n}\nMOTION\nFrames: 73\nFrame Time: 0.04\n";
    for (int f = 0; f < 73; ++f)
        text += std::to_string(10 * f) + " 5 0 " + std::to_string(f) + " " + std::to_string(-80 + 5 * f) + " 20\n";
    const Read in = ReadText(text);
    ASSERT_TRUE(in.status) << in.status.error;
    std::string out;
    ASSERT_TRUE(xi::WriteBvh(in.character, 0, {"ZXY", 0}, out));
    const Read back = ReadText(out);
    ASSERT_TRUE(back.status) << back.status.error;
    EXPECT_LT(RoundTripError(in.character, 0, back.character), 1e-6);
    std::istringstream lines(out.substr(out.find("Frame Time:")));
    std::string line;
    std::getline(lines, line);
    std::vector<double> previous;
    double largest = 0;
    for (int f = 0; std::getline(lines, line); ++f) {
        std::istringstream values(line);
        std::vector<double> now;
        for (double v; values >> v;) now.push_back(v);
        ASSERT_EQ(now.size(), 9u) << line;
        for (std::size_t k = 0; k < now.size() && !previous.empty(); ++k)
            largest = std::max(largest, std::fabs(now[k] - previous[k]));
        previous = now;
    }
    EXPECT_LT(largest, 15.0);
}

// End Sites, names and the frame rate: a leaf "..._End" without keys is an
// End Site, one with keys and other leaves are joints; unnamed frames get a
// name, names become one word each and unique; the rate is the option's,
// else the animation's within 1 to 1000, else 30, and the frames reach the
// last key; a scale is named in a warning.
TEST(BvhWriter, ChoosesEndSitesNamesAndFrameRate) {
    auto frame = [](const char* name, int parent, float x) {
        dx8::MatrixTrack t;
        t.name = name;
        t.hasName = name[0] != 0;
        t.parent = parent;
        D3DXMatrixTranslation(&t.rest, x, 1, 0);
        return t;
    };
    xi::Character c;
    c.frames = {frame("", -1, 0),   frame("Left Arm", 0, 1), frame("Hand_End", 1, 2), frame("Tip_End", 1, 3),
                frame("Tip", 0, 4), frame("Left_Arm", 0, 5), frame("Keyed_End", 5, 6)};
    xi::Animation a;
    a.tracks = c.frames;
    a.tracks[1].rotationKeys = {{0, {}}, {1000, {0, 0.6f, 0, 0.8f}}};
    a.tracks[6].translationKeys = {{0, {6, 1, 0}}, {500, {6, 2, 0}}};
    a.tracks[4].scaleKeys = {{0, {1, 1, 1}}, {500, {2, 2, 2}}};
    a.keysPerSecond = 4800;
    c.animations = {a};

    struct Rate {
        double option, own;
        const char* frameTime;
        const char* frames;
    } rates[] = {{0, 4800, "Frame Time: 0.03333333333333333\n", "Frames: 8\n"},
                 {0, 50, "Frame Time: 0.02\n", "Frames: 12\n"},
                 {24, 50, "Frame Time: 0.041666666666666664\n", "Frames: 6\n"}};
    for (const Rate& r : rates) {
        SCOPED_TRACE(r.frameTime);
        c.animations[0].keysPerSecond = r.own;
        std::string text;
        const velmora::Status written = xi::WriteBvh(c, 0, {"ZXY", r.option}, text);
        ASSERT_TRUE(written) << written.error;
        EXPECT_NE(text.find(r.frameTime), std::string::npos) << text;
        EXPECT_NE(text.find(r.frames), std::string::npos) << text;
        ASSERT_EQ(written.warnings.size(), 1u);
        EXPECT_EQ(written.warnings[0],
                  "a scale other than 1 in frame \"Tip\": BVH files hold none, written without it");
        const Read back = ReadText(text);
        ASSERT_TRUE(back.status) << back.status.error;
        EXPECT_EQ(Names(back.character.frames),
                  (std::vector<std::string>{"frame_0", "Left_Arm", "Left_Arm_End", "Tip_End", "Tip", "Left_Arm_2",
                                            "Keyed_End"}));
        EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 7);
        EXPECT_NE(text.find("\t\tEnd Site\n"), std::string::npos);
        EXPECT_NE(text.find("JOINT Keyed_End\n\t\t{\n\t\t\tOFFSET 6 1 0\n\t\t\tCHANNELS 6 Xposition"),
                  std::string::npos);
    }
}

// What cannot be written is refused, saying what.
TEST(BvhWriter, RefusesWhatItCannotWrite) {
    const Read in = ReadText(kSmall);
    ASSERT_TRUE(in.status);
    xi::Character two = ReadText(kMixedFile).character;
    two.frames[4].parent = -1;
    two.animations[0].tracks[4].parent = -1;
    const xi::Character empty;
    struct Case {
        const char* what;
        const xi::Character& character;
        int animation;
        xi::BvhWriteOptions options;
        std::string error;
    } cases[] = {
        {"unknown order", in.character, 0, {"XYQ", 0}, "unknown rotation order \"XYQ\" (one of XYZ, XZY, YXZ"},
        {"an axis twice", in.character, 0, {"XXY", 0}, "unknown rotation order \"XXY\""},
        {"no order", in.character, 0, {"", 0}, "unknown rotation order \"\""},
        {"four axes", in.character, 0, {"XYZX", 0}, "unknown rotation order \"XYZX\""},
        {"no such animation", in.character, 1, {}, "no animation 1 (the character has 1)"},
        {"negative rate", in.character, 0, {"ZXY", -25}, "frame rate -25 is not one a BVH file is written at"},
        {"rate above a tick", in.character, 0, {"ZXY", 1e6}, "frame rate 1000000 is not one"},
        {"no frames", empty, -1, {}, "the character has no frames to write"},
        {"two roots",
         two,
         0,
         {},
         "the character has 2 top-level frames (\"Pelvis\", \"Twist\"): a BVH file is written with one ROOT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "old";
        const velmora::Status written = xi::WriteBvh(c.character, c.animation, c.options, text);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error.substr(0, c.error.size()), c.error) << written.error;
        EXPECT_TRUE(text.empty());
    }
}

}  // namespace
