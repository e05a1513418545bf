// The example motion files of examples/motions, used as a user uses a file
// from elsewhere: `bank check --retarget` maps it onto the sample character,
// `bank add --retarget` puts it in a library, `play` writes the CSV. Played,
// each must look like the sample walk played the same way from walk.x: the
// same joints, feet on the ground, knees and elbows bent the same way and no
// bone twisted. Each step runs the tool in a fresh process. And the files
// are what the generator makes of the sample walk today.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/ximport/formats.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;

constexpr double kPi = 3.14159265358979323846;
const fs::path kSample = fs::path(VELMORA_SOURCE_DIR) / "examples/sample";
const fs::path kMotions = fs::path(VELMORA_SOURCE_DIR) / "examples/motions";

struct Result {
    int code = -1;
    std::string out, err;
};

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------------------
// Small vectors.

struct V3 {
    double x = 0, y = 0, z = 0;
    V3 operator+(const V3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    V3 operator-(const V3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    V3 operator*(double k) const { return {x * k, y * k, z * k}; }
};
double Dot(const V3& a, const V3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 Cross(const V3& a, const V3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
double Length(const V3& v) { return std::sqrt(Dot(v, v)); }
V3 Unit(const V3& v) { return v * (1 / std::max(Length(v), 1e-12)); }
double Degrees(double radians) { return radians * 180 / kPi; }

// ---------------------------------------------------------------------------
// The CSV `velmora play` writes: per frame, per bone, the world matrix and
// where the character stands.

struct Bone {
    double m[4][4] = {};  // row vectors: the joint is m[3][0..2]
    V3 Joint() const { return {m[3][0], m[3][1], m[3][2]}; }
};
struct Frame {
    std::map<std::string, Bone> bones;
    double offsetX = 0, offsetZ = 0, heading = 0;
    const Bone& At(const std::string& bone) const {
        static const Bone none;
        const auto it = bones.find(bone);
        EXPECT_NE(it, bones.end()) << "no bone " << bone << " in the CSV";
        return it == bones.end() ? none : it->second;
    }
    // A joint relative to where the character stands (the travel and turn
    // on the ground taken off).
    V3 Pose(const std::string& bone) const {
        const V3 p = At(bone).Joint() - V3{offsetX, 0, offsetZ};
        const double c = std::cos(heading), s = std::sin(heading);
        return {c * p.x - s * p.z, p.y, s * p.x + c * p.z};
    }
};

std::vector<Frame> ReadCsv(const fs::path& path) {
    std::istringstream in(ReadText(path));
    std::string line;
    std::getline(in, line);
    std::map<std::string, std::size_t> column;
    {
        std::istringstream header(line);
        std::string name;
        for (std::size_t i = 0; std::getline(header, name, ','); ++i) column[name] = i;
    }
    for (const char* name : {"frame", "bone", "m11", "m44", "offset_x", "offset_z", "offset_heading"})
        EXPECT_TRUE(column.count(name)) << "no column " << name << " in " << line;
    std::vector<Frame> frames;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (cells.size() < column.size()) continue;
        const auto frame = static_cast<std::size_t>(std::stoul(cells[column["frame"]]));
        if (frames.size() <= frame) frames.resize(frame + 1);
        Bone& bone = frames[frame].bones[cells[column["bone"]]];
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                bone.m[r][c] = std::stod(cells[column["m" + std::to_string(r + 1) + std::to_string(c + 1)]]);
        frames[frame].offsetX = std::stod(cells[column["offset_x"]]);
        frames[frame].offsetZ = std::stod(cells[column["offset_z"]]);
        frames[frame].heading = std::stod(cells[column["offset_heading"]]);
    }
    return frames;
}

// The angle between two bones' world rotations, from the difference of the
// matrices (well conditioned for small angles, where acos of the trace is not).
double TurnBetween(const Bone& a, const Bone& b) {
    double sum = 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) sum += (a.m[r][c] - b.m[r][c]) * (a.m[r][c] - b.m[r][c]);
    return 2 * std::asin(std::min(1.0, std::sqrt(sum / 8)));
}

// How a limb (upper joint, middle joint, end joint) is bent: the angle
// between its two segments, and how far the middle joint stands out in front
// of the line from the upper to the end joint, along the character's facing
// (negative: behind it). The facing comes from the frame itself: up is +y,
// the character's left runs from its right hip to its left one (x files are
// left-handed, so up x left is forwards).
struct Bend {
    double degrees = 0;
    double forwards = 0;
};
Bend BendOf(const Frame& f, const std::string& upper, const std::string& middle, const std::string& end) {
    const V3 a = f.At(upper).Joint(), b = f.At(middle).Joint(), c = f.At(end).Joint();
    V3 left = f.At("LeftUpperLeg").Joint() - f.At("RightUpperLeg").Joint();
    left.y = 0;
    const V3 facing = Unit(Cross({0, 1, 0}, Unit(left)));
    const V3 u = b - a, s = c - b, line = Unit(c - a);
    const V3 out = u - line * Dot(u, line);
    return {Degrees(std::acos(std::clamp(Dot(Unit(u), Unit(s)), -1.0, 1.0))), Dot(out, facing)};
}

// ---------------------------------------------------------------------------
// The tool, run in a folder of the test's own.

template <typename Base>
class InFolder : public Base {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = fs::path(::testing::TempDir()) / ("velmora-motions-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    Result Velmora(const std::string& args) const {
        const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
        const int status = std::system(("cd \"" + dir_.string() + "\" && \"" VELMORA_CLI "\" " + args + " >\"" + out +
                                        "\" 2>\"" + err + "\" </dev/null")
                                           .c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadText(out), ReadText(err)};
    }

    // `motion` in a library of the sample character of its own, grouped to
    // loop on every bone, played from the start for `seconds` at 25 frames
    // a second with root motion on.
    std::vector<Frame> Played(const fs::path& motion, bool retarget, double seconds) const {
        const std::string scene = motion.stem().string() + ".vsc";
        const std::string steps[] = {
            "bank new " + scene + " --reference \"" + (kSample / "character.x").string() + "\"",
            "bank add " + scene + " \"" + motion.string() + "\"" + (retarget ? " --retarget" : ""),
            "bank group " + scene + " 0 \"Main Motion\" --loop",
            "play " + scene + " play.timeline --seconds " + std::to_string(seconds) + " --out " + scene + ".csv",
        };
        std::ofstream(dir_ / "play.timeline") << "0 play 0\n";
        for (const std::string& step : steps) {
            const Result run = Velmora(step);
            EXPECT_EQ(run.code, 0) << step << "\n" << run.out << run.err;
            if (run.code != 0) return {};
        }
        return ReadCsv(dir_ / (scene + ".csv"));
    }

    fs::path dir_;
};

class ExampleMotionFile : public InFolder<::testing::TestWithParam<const char*>> {};
class ExampleMotionFiles : public InFolder<::testing::Test> {};

xi::Character Read(const fs::path& path) {
    velmora::Result<xi::Character> read = xi::ReadCharacter(path.string());
    EXPECT_TRUE(read) << read.error;
    return std::move(read.value);
}

std::vector<std::string> SampleBones() {
    std::vector<std::string> names;
    for (const auto& t : Read(kSample / "character.x").frames) names.push_back(t.name);
    return names;
}

// `bank check --retarget` prints the mapping, and every bone of the sample
// but its root frame finds a bone of the file by name and place; the root
// frame takes the hips' travel.
TEST_P(ExampleMotionFile, BankCheckMapsEverySampleBone) {
    const fs::path file = kMotions / GetParam();
    const Result check =
        Velmora("bank check \"" + (kSample / "character.x").string() + "\" \"" + file.string() + "\" --retarget");
    ASSERT_EQ(check.code, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("1 of 1 motions fit"), std::string::npos) << check.out;
    const std::string heading = "mapping of " + file.filename().string() + " onto the reference set:\n";
    const std::size_t at = check.out.find(heading);
    ASSERT_NE(at, std::string::npos) << check.out;
    std::map<std::string, std::string> rows;  // reference bone -> the rest of its row
    std::istringstream table(check.out.substr(at + heading.size()));
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line) && !line.empty()) {
        std::istringstream words(line);
        std::string bone;
        words >> bone;
        std::getline(words, rows[bone]);
    }
    for (const std::string& bone : SampleBones()) {
        SCOPED_TRACE(bone);
        ASSERT_TRUE(rows.count(bone)) << check.out;
        if (bone == "Character") {
            EXPECT_NE(rows[bone].find("carries the hips' travel on the ground"), std::string::npos) << rows[bone];
        } else {
            EXPECT_NE(rows[bone].find("name and place"), std::string::npos) << rows[bone];
        }
    }
}

// Played, the file looks like the sample walk: (a) every joint within 5 mm
// of the walk's, where the character stands as where it walks to; (b) over
// each step the lowest foot or toe joint as high as the walk's, to 1 cm;
// (c) knees and elbows bent the same way as the walk's wherever it bends
// them (the knees forwards); (d) every bone's world rotation within 10
// degrees of the walk's, which catches a bone twisted about itself that
// the joints alone do not show.
TEST_P(ExampleMotionFile, PlaysAsTheSampleWalk) {
    const fs::path file = kMotions / GetParam();
    constexpr double kSeconds = 2.4;  // the capture's length, two loops of the store clip
    const std::vector<Frame> walk = Played(kSample / "walk.x", false, kSeconds);
    const std::vector<Frame> played = Played(file, true, kSeconds);
    ASSERT_EQ(walk.size(), 60u);
    ASSERT_EQ(played.size(), walk.size());
    const std::vector<std::string> bones = SampleBones();

    // (a) Joints, and where the character stands.
    double worstJoint = 0, worstPlace = 0;
    std::string worstAt;
    for (std::size_t f = 0; f < walk.size(); ++f) {
        worstPlace =
            std::max(worstPlace, std::hypot(played[f].offsetX - walk[f].offsetX, played[f].offsetZ - walk[f].offsetZ));
        for (const std::string& bone : bones) {
            const double gap = Length(played[f].Pose(bone) - walk[f].Pose(bone));
            if (gap > worstJoint) {
                worstJoint = gap;
                worstAt = bone + " at frame " + std::to_string(f);
            }
        }
    }
    EXPECT_LT(worstJoint, 0.005) << "worst: " << worstAt;
    EXPECT_LT(worstPlace, 0.005) << "the character stands elsewhere than the walk takes it";
    // Root motion moves the character itself: the walk crosses the floor
    // (to -z, 0.75 m/s), and so must the file for (a) to hold.
    EXPECT_LT(walk.back().offsetZ - walk.front().offsetZ, -1.0);

    // (b) Feet on the ground: the walk's two steps a loop (of its 30 frames).
    constexpr std::size_t kStep = 15;
    const char* feet[] = {"LeftFoot", "LeftToes", "RightFoot", "RightToes"};
    double worstFoot = 0;
    for (std::size_t start = 0; start < walk.size(); start += kStep) {
        double lowestPlayed = 1e9, lowestWalk = 1e9;
        for (std::size_t f = start; f < std::min(start + kStep, walk.size()); ++f)
            for (const char* foot : feet) {
                lowestPlayed = std::min(lowestPlayed, played[f].At(foot).Joint().y);
                lowestWalk = std::min(lowestWalk, walk[f].At(foot).Joint().y);
            }
        worstFoot = std::max(worstFoot, std::fabs(lowestPlayed - lowestWalk));
        EXPECT_NEAR(lowestPlayed, lowestWalk, 0.01) << "the step from frame " << start;
    }

    // (c) Knees and elbows.
    struct Limb {
        const char* upper;
        const char* middle;
        const char* end;
        bool forwards;  // the walk bends it forwards (the knees)
    };
    const Limb limbs[] = {
        {"LeftUpperLeg", "LeftLowerLeg", "LeftFoot", true},
        {"RightUpperLeg", "RightLowerLeg", "RightFoot", true},
        {"LeftUpperArm", "LeftLowerArm", "LeftHand", false},
        {"RightUpperArm", "RightLowerArm", "RightHand", false},
    };
    constexpr double kBent = 10;  // degrees: below it a limb counts as straight
    for (const Limb& limb : limbs) {
        SCOPED_TRACE(limb.middle);
        int bent = 0;
        for (std::size_t f = 0; f < walk.size(); ++f) {
            const Bend w = BendOf(walk[f], limb.upper, limb.middle, limb.end);
            const Bend p = BendOf(played[f], limb.upper, limb.middle, limb.end);
            if (w.degrees < kBent) continue;
            ++bent;
            if (limb.forwards) {
                EXPECT_GT(w.forwards, 0) << "the walk's own, frame " << f;
            }
            EXPECT_GT(p.forwards * w.forwards, 0)
                << "bent the other way at frame " << f << ": " << p.degrees << " degrees, " << p.forwards
                << " m forwards, the walk's " << w.degrees << " degrees, " << w.forwards << " m";
        }
        if (limb.forwards) {
            EXPECT_GT(bent, 30);  // a walk's knees are bent most of the time
        }
    }

    // (d) No bone twisted.
    double worstTurn = 0;
    std::string turnAt;
    for (std::size_t f = 0; f < walk.size(); ++f)
        for (const std::string& bone : bones) {
            const double turn = Degrees(TurnBetween(played[f].At(bone), walk[f].At(bone)));
            if (turn > worstTurn) {
                worstTurn = turn;
                turnAt = bone + " at frame " + std::to_string(f);
            }
        }
    EXPECT_LT(worstTurn, 10) << "worst: " << turnAt;

    ::testing::Test::RecordProperty("joint_mm", std::to_string(worstJoint * 1000));
    ::testing::Test::RecordProperty("place_mm", std::to_string(worstPlace * 1000));
    ::testing::Test::RecordProperty("lowest_foot_mm", std::to_string(worstFoot * 1000));
    ::testing::Test::RecordProperty("rotation_degrees", std::to_string(worstTurn));
}

// The largest distance between the joints of two skeletons' poses (bones
// matched by name; `a`'s bones that `b` lacks are listed in `missing`), at
// rest and at every key tick of `a`'s first animation, as a fraction of
// `a`'s size.
double JointDifference(const xi::Character& a, const xi::Character& b, std::vector<std::string>& missing) {
    std::map<std::string, std::size_t> inB;
    for (std::size_t i = 0; i < b.frames.size(); ++i) inB.emplace(b.frames[i].name, i);
    missing.clear();
    for (const auto& t : a.frames)
        if (!inB.count(t.name)) missing.push_back(t.name);
    if (a.animations.empty() || b.animations.empty()) return 1e9;
    auto worst = [&](const std::vector<D3DXMATRIX>& wa, const std::vector<D3DXMATRIX>& wb) {
        double gap = 0;
        for (std::size_t i = 0; i < wa.size(); ++i) {
            const auto it = inB.find(a.frames[i].name);
            if (it == inB.end()) continue;
            const D3DXMATRIX& m = wb[it->second];
            gap = std::max(gap, Length(V3{wa[i]._41, wa[i]._42, wa[i]._43} - V3{m._41, m._42, m._43}));
        }
        return gap;
    };
    double gap = worst(xi::WorldMatrices(a.frames, 0), xi::WorldMatrices(b.frames, 0));
    const auto& ta = a.animations[0].tracks;
    const auto& tb = b.animations[0].tracks;
    for (std::uint32_t tick : xi::KeyTicks(ta))
        gap = std::max(gap, worst(xi::WorldMatrices(ta, tick), xi::WorldMatrices(tb, tick)));
    return gap / xi::SkeletonSize(a.frames);
}

// The committed files are what velmora-motions-generate writes now (the
// BVH itself; the glTF that make_fbx.py hands to Blender, whose FBX keeps
// its rest, the A-pose, and its poses at every key): a change of the
// generator or of the sample shows here until the files are made again
// (generate.cpp says how).
TEST_F(ExampleMotionFiles, AreWhatTheGeneratorWritesFromTheSampleWalk) {
    const std::string command =
        "\"" VELMORA_MOTIONS_GENERATE "\" \"" + kSample.string() + "\" \"" + dir_.string() + "\" >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    struct Pair {
        const char* committed;
        const char* generated;
        std::vector<std::string> extra;  // the committed file's bones the generated one lacks
    };
    const Pair pairs[] = {
        {"cmu_walk.bvh", "cmu_walk.bvh", {}},
        {"store_walk.fbx", "store_walk.glb", {"Armature"}},  // Blender's armature object
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.committed);
        const xi::Character committed = Read(kMotions / p.committed), generated = Read(dir_ / p.generated);
        std::vector<std::string> missing;
        const double gap = JointDifference(committed, generated, missing);
        EXPECT_LT(gap, 1e-5);
        EXPECT_EQ(missing, p.extra);
        EXPECT_EQ(committed.frames.size(), generated.frames.size() + p.extra.size());
        ::testing::Test::RecordProperty(std::string(p.committed) + "_of_height", std::to_string(gap));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ExampleMotionFile, ::testing::Values("cmu_walk.bvh", "store_walk.fbx"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

}  // namespace
