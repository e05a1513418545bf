// Baking: the arrays against the interpolate set's own sampling at the same
// times, the frame count, the retargeted bake against retargeting and then
// sampling, the mirror (its side map, its geometry, twice is the motion
// again) and the errors, each naming the file.
#include "host/ximport/bake.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/ximport/formats.h"
#include "host/ximport/onto.h"
#include "host/ximport/retarget.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;

const std::string kSample = std::string(VELMORA_SOURCE_DIR) + "/examples/sample/";
const std::string kCmuWalk = std::string(VELMORA_SOURCE_DIR) + "/examples/motions/cmu_walk.bvh";

// A folder of its own for the files a test writes, removed at the end.
class TempDir {
public:
    TempDir() : path_(fs::temp_directory_path() / ("velmora-bake-" + std::to_string(::getpid()))) {
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string Write(const std::string& name, const std::string& text) const {
        const fs::path file = path_ / name;
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

private:
    fs::path path_;
};

// A walk on a symmetric humanoid of 16 joints (Mixamo names) in BVH: the
// hips travel along z and turn about y, the limbs swing, `frames` frames
// `frameTime` apart.
std::string WalkBvh(int frames, double frameTime, double turn = 40) {
    struct Joint {
        const char* name;
        int parent;
        double x, y, z;
    };
    static const Joint kJoints[] = {
        {"Hips", -1, 0, 0, 0},        {"Spine", 0, 0, 10, 0},       {"Neck", 1, 0, 40, 0},
        {"Head", 2, 0, 10, 0},        {"LeftArm", 1, 14, 36, 0},    {"LeftForeArm", 4, 25, 0, 0},
        {"LeftHand", 5, 22, 0, 0},    {"RightArm", 1, -14, 36, 0},  {"RightForeArm", 7, -25, 0, 0},
        {"RightHand", 8, -22, 0, 0},  {"LeftUpLeg", 0, 9, -5, 0},   {"LeftLeg", 10, 0, -42, 0},
        {"LeftFoot", 11, 0, -40, 0},  {"RightUpLeg", 0, -9, -5, 0}, {"RightLeg", 13, 0, -42, 0},
        {"RightFoot", 14, 0, -40, 0},
    };
    const int n = static_cast<int>(std::size(kJoints));
    std::ostringstream out;
    out << "HIERARCHY\n";
    // Depth-first: the table is in pre-order, so a joint's block closes before
    // the next joint whose parent is not inside it.
    std::vector<int> open;
    for (int i = 0; i < n; ++i) {
        while (!open.empty() && open.back() != kJoints[i].parent) {
            out << "}\n";
            open.pop_back();
        }
        out << (i == 0 ? "ROOT " : "JOINT ") << kJoints[i].name << "\n{\nOFFSET " << kJoints[i].x << ' ' << kJoints[i].y
            << ' ' << kJoints[i].z << "\n";
        out << (i == 0 ? "CHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
                       : "CHANNELS 3 Zrotation Yrotation Xrotation\n");
        open.push_back(i);
    }
    while (!open.empty()) {
        out << "}\n";
        open.pop_back();
    }
    out << "MOTION\nFrames: " << frames << "\nFrame Time: " << frameTime << "\n";
    for (int f = 0; f < frames; ++f) {
        const double t = f * frameTime, phase = 2 * 3.14159265358979 * t;
        out << 3 * std::sin(phase) << ' ' << 90 + 2 * std::cos(2 * phase) << ' ' << 120 * t;
        out << ' ' << 3 * std::sin(phase) << ' ' << turn * t << ' ' << 2 * std::cos(phase);
        for (int i = 1; i < n; ++i)
            out << ' ' << 10 * std::sin(phase + i) << ' ' << 5 * std::cos(phase + 2 * i) << ' '
                << 30 * std::sin(phase + 0.5 * i);
        out << "\n";
    }
    return out.str();
}

xi::Character Read(const std::string& path) {
    velmora::Result<xi::Character> status = xi::ReadCharacter(path);
    EXPECT_TRUE(status.ok()) << status.error;
    return std::move(status.value);
}

// What the interpolate set plays of `tracks` at `frame`, composed down the
// hierarchy: per bone the local rotation and the world matrix.
struct Played {
    std::vector<D3DXQUATERNION> rotations;
    std::vector<D3DXMATRIX> world;
};
Played Play(Zyn_DX8_MatrixInterpolateSet& set, float frame) {
    Played out;
    const int n = set.GetMatrixCount();
    for (int b = 0; b < n; ++b) {
        D3DXMATRIX m = set.GetMatrixFromTime(frame, b);
        out.rotations.push_back(set.GetCurrentSlerpQuaterion(b));
        const int parent = set.GetTrack(b)->parent;
        if (parent >= 0) D3DXMatrixMultiply(&m, &m, &out.world[static_cast<std::size_t>(parent)]);
        out.world.push_back(m);
    }
    return out;
}

// Every frame of `baked` against the interpolate set holding `tracks`, played
// at i / fps seconds: bit for bit. Also the frame count: the last frame at
// or after the last key, the one before it before.
void ExpectPlayed(const std::vector<dx8::MatrixTrack>& tracks, double fps, const xi::BakedMotion& baked,
                  const std::string& where) {
    SCOPED_TRACE(where);
    Zyn_DX8_MatrixInterpolateSet set;
    for (std::size_t i = 0; i < tracks.size(); ++i) set.SetMatrixFrames(static_cast<int>(i), tracks[i]);
    ASSERT_EQ(baked.bones, tracks.size());
    const double duration = static_cast<double>(xi::LastTick(tracks)) / 4800;
    ASSERT_GE(baked.frames, 1u);
    EXPECT_GE((baked.frames - 1) / fps, duration - 1e-9);
    if (baked.frames > 1) {
        EXPECT_LT((baked.frames - 2) / fps, duration - 1e-9);
    }
    for (std::size_t f = 0; f < baked.frames; ++f) {
        const Played played = Play(set, static_cast<float>(f * 25.0 / fps));
        for (std::size_t b = 0; b < baked.bones; ++b) {
            const float* q = &baked.rotations[(f * baked.bones + b) * 4];
            const float* p = &baked.positions[(f * baked.bones + b) * 3];
            const D3DXQUATERNION& r = played.rotations[b];
            const D3DXMATRIX& w = played.world[b];
            ASSERT_TRUE(q[0] == r.x && q[1] == r.y && q[2] == r.z && q[3] == r.w) << "frame " << f << " bone " << b;
            ASSERT_TRUE(p[0] == w._41 && p[1] == w._42 && p[2] == w._43) << "frame " << f << " bone " << b;
        }
    }
}

TEST(Bake, FramesAreWhatTheInterpolateSetPlaysAtEachTime) {
    TempDir dir;
    const std::string walk = dir.Write("walk.bvh", WalkBvh(50, 1.0 / 120));
    struct Case {
        std::string path;
        double fps;
    } cases[] = {
        {walk, 30}, {walk, 120}, {walk, 29.97}, {walk, 7}, {kSample + "walk.x", 30}, {kSample + "wave.x", 60},
    };
    for (const Case& c : cases) {
        xi::BakeOptions options;
        options.fps = c.fps;
        const velmora::Result<xi::Baked> status = xi::Bake(c.path, options);
        const xi::Baked& result = status.value;
        ASSERT_TRUE(status.ok()) << status.error;
        const xi::Character character = Read(c.path);
        ExpectPlayed(character.animations[0].tracks, c.fps, result.motion, c.path + " at " + std::to_string(c.fps));
        EXPECT_EQ(result.fps, c.fps);
        EXPECT_EQ(result.animation, character.animations[0].name);
        ASSERT_EQ(result.names.size(), character.frames.size());
        for (std::size_t b = 0; b < result.names.size(); ++b) {
            EXPECT_EQ(result.names[b], character.frames[b].name);
            EXPECT_EQ(result.parents[b], character.frames[b].parent);
        }
    }
}

// One bone keyed at 0 and at `last`: how many frames cover it.
TEST(Bake, FrameCountCoversTheWholeAnimation) {
    struct Case {
        std::uint32_t last;
        double fps;
        std::size_t frames;
    } cases[] = {
        {0, 30, 1},         // a pose
        {4800, 30, 31},     // the last key on a frame
        {4801, 30, 32},     // just after: one more frame, holding it
        {4799, 30, 31},     //
        {160, 30, 2},       // 1/30 s exactly
        {4800, 29.97, 31},  // 29.97 frames: the 30th at 1.001 s
        {4800, 7, 8},       //
    };
    for (const Case& c : cases) {
        dx8::MatrixTrack track;
        track.name = "bone";
        track.hasName = true;
        track.rotationKeys = {{0, D3DXQUATERNION(0, 0, 0, 1)}, {c.last, D3DXQUATERNION(0, 0.6f, 0, 0.8f)}};
        const std::vector<dx8::MatrixTrack> tracks{track};
        xi::BakedMotion baked;
        const velmora::Status status = xi::SampleTracks(tracks, xi::BodyOf(tracks), c.fps, baked);
        ASSERT_TRUE(status.ok()) << status.error;
        EXPECT_EQ(baked.frames, c.frames) << c.last << " ticks at " << c.fps;
        ExpectPlayed(tracks, c.fps, baked, std::to_string(c.last) + " ticks");
    }
}

TEST(Bake, RetargetedBakeIsRetargetThenSample) {
    const std::string skeletonFile = kSample + "character.x";
    xi::BakeOptions options;
    options.skeleton = skeletonFile;
    options.fps = 25;
    const velmora::Result<xi::Baked> status = xi::Bake(kCmuWalk, options);
    const xi::Baked& result = status.value;
    ASSERT_TRUE(status.ok()) << status.error;

    const xi::Character source = Read(kCmuWalk);
    const xi::Character target = Read(skeletonFile);
    xi::SkeletonMapping mapping;
    ASSERT_TRUE(xi::MapSkeletons(target.frames, source.frames, {}, mapping).ok());
    xi::Animation moved;
    ASSERT_TRUE(xi::Retarget(source, 0, target.frames, mapping, moved).ok());
    ExpectPlayed(moved.tracks, 25, result.motion, "cmu walk on the sample");
    ASSERT_EQ(result.names.size(), target.frames.size());
    for (std::size_t b = 0; b < target.frames.size(); ++b) EXPECT_EQ(result.names[b], target.frames[b].name);
}

// The root track: the hips' world position, and a heading that follows the
// hips' turn about up, unwrapped past pi.
TEST(Bake, RootTrackFollowsTheHips) {
    TempDir dir;
    // 40 degrees a second over 10 s: 400 degrees, past a whole turn.
    const std::string walk = dir.Write("turn.bvh", WalkBvh(101, 0.1, 40));
    xi::BakeOptions options;
    options.fps = 10;
    const velmora::Result<xi::Baked> baked = xi::Bake(walk, options);
    ASSERT_TRUE(baked.ok());
    const xi::Baked& result = baked.value;
    const auto& m = result.motion;
    ASSERT_EQ(m.frames, 101u);
    ASSERT_EQ(result.names[static_cast<std::size_t>(result.body.root)], "Hips");
    for (std::size_t f = 0; f < m.frames; ++f) {
        const float* root = &m.root[f * 4];
        const float* hips = &m.positions[(f * m.bones + static_cast<std::size_t>(result.body.root)) * 3];
        EXPECT_EQ(root[0], hips[0]);
        EXPECT_EQ(root[1], hips[1]);
        EXPECT_EQ(root[2], hips[2]);
        // The file turns by 4 degrees a frame about y, with small tilts
        // about x and z: the heading follows within a degree, the sign being
        // the reader's mirror into left-handed axes.
        const double expected = 4.0 * static_cast<double>(f) * 3.14159265358979 / 180;
        EXPECT_NEAR(std::fabs(root[3]), expected, 0.02) << "frame " << f;
    }
    EXPECT_GT(std::fabs(m.root[100 * 4 + 3]), 2 * 3.14159265358979);
}

TEST(Bake, SideMapPairsLeftAndRight) {
    const xi::Character cmu = Read(kCmuWalk);
    const xi::BakeBody body = xi::BodyOf(cmu.frames);
    ASSERT_TRUE(body.hasSides);
    auto index = [&](const std::string& name) {
        for (std::size_t i = 0; i < cmu.frames.size(); ++i)
            if (cmu.frames[i].name == name) return static_cast<int>(i);
        ADD_FAILURE() << "no bone " << name;
        return -1;
    };
    const std::pair<const char*, const char*> pairs[] = {
        {"LeftArm", "RightArm"},                        // by role
        {"LeftToeBase", "RightToeBase"},                //
        {"LHipJoint", "RHipJoint"},                     // no role: by name, a letter before a capital
        {"LeftFingerBase", "RightFingerBase"},          // no role: by name, the word
        {"LeftHandIndex1_End", "RightHandIndex1_End"},  //
        {"LThumb_End", "RThumb_End"},                   //
        {"Hips", "Hips"},                               // the middle: itself
        {"Head", "Head"},                               //
    };
    for (const auto& [a, b] : pairs) {
        EXPECT_EQ(body.mirrorOf[static_cast<std::size_t>(index(a))], index(b)) << a;
        EXPECT_EQ(body.mirrorOf[static_cast<std::size_t>(index(b))], index(a)) << b;
    }
}

// The largest difference of two equally long arrays.
double Gap(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    double gap = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) gap = std::max(gap, std::fabs(double{a[i]} - b[i]));
    return gap;
}

TEST(Bake, MirrorTwiceIsTheMotion) {
    TempDir dir;
    const std::string walk = dir.Write("walk.bvh", WalkBvh(60, 1.0 / 30));
    for (const std::string& path : {walk, kSample + "walk.x", kCmuWalk}) {
        SCOPED_TRACE(path);
        xi::BakeOptions options;
        options.mirror = true;
        const velmora::Result<xi::Baked> status = xi::Bake(path, options);
        const xi::Baked& result = status.value;
        ASSERT_TRUE(status.ok()) << status.error;
        ASSERT_TRUE(result.hasMirror);
        EXPECT_GT(Gap(result.motion.positions, result.mirror.positions), 0.1);  // it did change
        xi::BakedMotion back;
        ASSERT_TRUE(xi::MirrorMotion(result.mirror, result.body, result.parents, back));
        EXPECT_LT(Gap(back.rotations, result.motion.rotations), 2e-5);
        EXPECT_LT(Gap(back.positions, result.motion.positions), 1e-3);
        EXPECT_LT(Gap(back.root, result.motion.root), 1e-3);
    }
}

// On a symmetric skeleton the mirrored motion is the reflected one: each
// joint where its pair's reflection is, the heading negated, and the mirrored
// rotations put the joints where the mirrored positions say (the skeleton's
// offsets turned by the mirrored world rotations).
TEST(Bake, MirrorReflectsTheBody) {
    TempDir dir;
    const std::string walk = dir.Write("walk.bvh", WalkBvh(60, 1.0 / 30));
    xi::BakeOptions options;
    options.mirror = true;
    const velmora::Result<xi::Baked> baked = xi::Bake(walk, options);
    ASSERT_TRUE(baked.ok());
    const xi::Baked& result = baked.value;
    const xi::Character character = Read(walk);
    const auto& m = result.motion;
    const auto& r = result.mirror;
    const auto lateral = result.body.lateral;
    EXPECT_NEAR(std::fabs(lateral.x), 1, 1e-6);
    for (std::size_t f = 0; f < m.frames; ++f) {
        std::vector<D3DXQUATERNION> world(m.bones);
        for (std::size_t b = 0; b < m.bones; ++b) {
            const float* q = &r.rotations[(f * m.bones + b) * 4];
            D3DXQUATERNION local(q[0], q[1], q[2], q[3]);
            const int parent = result.parents[b];
            if (parent >= 0) D3DXQuaternionMultiply(&local, &local, &world[static_cast<std::size_t>(parent)]);
            world[b] = local;
            const auto pair = static_cast<std::size_t>(result.body.mirrorOf[b]);
            const float* p = &m.positions[(f * m.bones + b) * 3];
            const float* mp = &r.positions[(f * m.bones + pair) * 3];
            // Reflected across x through the rest hips (at x = 0).
            EXPECT_NEAR(mp[0], -p[0], 1e-3);
            EXPECT_NEAR(mp[1], p[1], 1e-3);
            EXPECT_NEAR(mp[2], p[2], 1e-3);
            if (parent < 0 || b == static_cast<std::size_t>(result.body.root)) continue;
            const float* joint = &r.positions[(f * m.bones + b) * 3];
            const float* up = &r.positions[(f * m.bones + static_cast<std::size_t>(parent)) * 3];
            const D3DXMATRIX& rest = character.frames[b].rest;
            D3DXMATRIX turn;
            D3DXMatrixRotationQuaternion(&turn, &world[static_cast<std::size_t>(parent)]);
            D3DXVECTOR3 offset(rest._41, rest._42, rest._43), turned;
            D3DXVec3TransformNormal(&turned, &offset, &turn);
            EXPECT_NEAR(joint[0] - up[0], turned.x, 1e-3) << "frame " << f << " bone " << result.names[b];
            EXPECT_NEAR(joint[1] - up[1], turned.y, 1e-3) << "frame " << f << " bone " << result.names[b];
            EXPECT_NEAR(joint[2] - up[2], turned.z, 1e-3) << "frame " << f << " bone " << result.names[b];
        }
        EXPECT_NEAR(r.root[f * 4 + 3], -m.root[f * 4 + 3], 1e-4) << "frame " << f;
    }
}

TEST(Bake, ErrorsNameTheFileAndLeaveTheResult) {
    TempDir dir;
    const std::string walk = dir.Write("walk.bvh", WalkBvh(10, 0.1));
    const std::string missing = dir.Write("x", "") + "-missing.bvh";
    const std::string garbage = dir.Write("garbage.bvh", "HIERARCHY\nROOT Hips\n{\nOFFSET 0 0\n");
    // Three bones in a row: no humanoid, no sides.
    const std::string stick = dir.Write("stick.bvh",
                                        "HIERARCHY\nROOT a\n{\nOFFSET 0 0 0\nCHANNELS 3 Zrotation Yrotation Xrotation\n"
                                        "JOINT b\n{\nOFFSET 0 1 0\nCHANNELS 3 Zrotation Yrotation Xrotation\n"
                                        "End Site\n{\nOFFSET 0 1 0\n}\n}\n}\nMOTION\nFrames: 2\nFrame Time: 0.5\n"
                                        "0 0 0 0 0 0\n10 0 0 0 0 0\n");
    // Two frames 2000 s apart: at 4800 frames a second, too many samples.
    const std::string slow =
        dir.Write("slow.bvh",
                  "HIERARCHY\nROOT a\n{\nOFFSET 0 0 0\nCHANNELS 3 Zrotation Yrotation Xrotation\n"
                  "End Site\n{\nOFFSET 0 1 0\n}\n}\nMOTION\nFrames: 2\nFrame Time: 2000\n0 0 0\n1 0 0\n");
    // An X file with a skeleton and no animation.
    const std::string pose = dir.Write("pose.x",
                                       "xof 0303txt 0032\nFrame Root {\n FrameTransformMatrix {\n"
                                       "  1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0;;\n }\n}\n");
    const std::string sample = kSample + "character.x";
    auto with = [](auto edit) {
        xi::BakeOptions options;
        edit(options);
        return options;
    };
    struct Case {
        std::string path;
        xi::BakeOptions options;
        std::string error;  // how the message starts
    } cases[] = {
        {missing, {}, missing + ":"},
        {garbage, {}, garbage + ":"},
        {pose, {}, pose + ": the file holds no animation to bake"},
        {walk, with([](auto& o) { o.animation = "run"; }), walk + ": no animation named 'run'; the file holds 'walk'"},
        {walk, with([](auto& o) { o.animationIndex = 1; }), walk + ": no animation 1; the file holds 1"},
        {walk, with([](auto& o) { o.fps = 0; }), walk + ": the frame rate must be above 0"},
        {walk, with([](auto& o) { o.fps = std::nan(""); }), walk + ": the frame rate must be above 0"},
        {walk, with([](auto& o) { o.fps = 4801; }), walk + ": the frame rate must be above 0 and at most 4800"},
        {slow, with([](auto& o) { o.fps = 4800; }), slow + ": a bake of 2 bones over 2000"},
        {stick, with([&](auto& o) { o.skeleton = sample; }), stick + ": cannot be retargeted onto " + sample + ": "},
        {walk, with([&](auto& o) { o.skeleton = missing; }), missing + ":"},
        {walk, with([&](auto& o) { o.skeleton = sample, o.boneMap = missing; }),
         walk + ": cannot be retargeted onto " + sample + ": " + missing + ":"},
        {stick, with([](auto& o) { o.mirror = true; }),
         stick + ": cannot be mirrored: the skeleton has no left and right upper legs"},
    };
    for (const Case& c : cases) {
        const velmora::Result<xi::Baked> status = xi::Bake(c.path, c.options);
        EXPECT_FALSE(status.ok()) << c.path;
        EXPECT_EQ(status.error.rfind(c.error, 0), 0u) << "got: " << status.error << "\nwanted: " << c.error;
        // A refusal hands back no part of a bake.
        EXPECT_TRUE(status.value.animation.empty());
        EXPECT_TRUE(status.value.names.empty());
        EXPECT_EQ(status.value.motion.frames, 0u);
    }
}

}  // namespace
