#include "examples/sample/sample.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

namespace velmora::sample {

using xfile::Document;
using xfile::Frame;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Values are rounded to 6 decimals so that the files come out the same
// whichever compiler or math library computed them.
float Round6(double v) {
    double r = std::round(v * 1e6) / 1e6;
    return r == 0.0 ? 0.0f : static_cast<float>(r);
}

struct Bone {
    const char* name;
    const char* parent;  // null for the root frame
    double x, y, z;      // offset from the parent joint in the bind pose
    double halfWidth;    // of the box around the segment to the first child
};

// Y up, the ground at y = 0, the character faces -Z, its left side at +X.
// Depth-first order.
constexpr Bone kBones[] = {
    {"Character", nullptr, 0, 0, 0, 0},
    {"Hips", "Character", 0, 0.95, 0, 0.12},
    {"Spine", "Hips", 0, 0.12, 0, 0.11},
    {"Chest", "Spine", 0, 0.18, 0, 0.13},
    {"Neck", "Chest", 0, 0.22, 0, 0.04},
    {"Head", "Neck", 0, 0.08, 0, 0.1},
    {"LeftShoulder", "Chest", 0.06, 0.17, 0, 0.05},
    {"LeftUpperArm", "LeftShoulder", 0.12, 0, 0, 0.045},
    {"LeftLowerArm", "LeftUpperArm", 0.27, 0, 0, 0.04},
    {"LeftHand", "LeftLowerArm", 0.24, 0, 0, 0.035},
    {"RightShoulder", "Chest", -0.06, 0.17, 0, 0.05},
    {"RightUpperArm", "RightShoulder", -0.12, 0, 0, 0.045},
    {"RightLowerArm", "RightUpperArm", -0.27, 0, 0, 0.04},
    {"RightHand", "RightLowerArm", -0.24, 0, 0, 0.035},
    {"LeftUpperLeg", "Hips", 0.09, -0.05, 0, 0.065},
    {"LeftLowerLeg", "LeftUpperLeg", 0, -0.42, 0, 0.055},
    {"LeftFoot", "LeftLowerLeg", 0, -0.4, 0, 0.045},
    {"LeftToes", "LeftFoot", 0, -0.06, -0.12, 0.035},
    {"RightUpperLeg", "Hips", -0.09, -0.05, 0, 0.065},
    {"RightLowerLeg", "RightUpperLeg", 0, -0.42, 0, 0.055},
    {"RightFoot", "RightLowerLeg", 0, -0.4, 0, 0.045},
    {"RightToes", "RightFoot", 0, -0.06, -0.12, 0.035},
};
constexpr int kBoneCount = static_cast<int>(sizeof kBones / sizeof kBones[0]);

int BoneIndex(const char* name) {
    for (int i = 0; i < kBoneCount; ++i)
        if (std::string_view(kBones[i].name) == name) return i;
    return -1;
}

struct Vec {
    double x = 0, y = 0, z = 0;
};

Vec WorldJoint(int i) {
    Vec v;
    for (int b = i; b >= 0; b = kBones[b].parent ? BoneIndex(kBones[b].parent) : -1) {
        v.x += kBones[b].x;
        v.y += kBones[b].y;
        v.z += kBones[b].z;
    }
    return v;
}

D3DXMATRIX Translation(double x, double y, double z) {
    D3DXMATRIX m;
    m._41 = Round6(x);
    m._42 = Round6(y);
    m._43 = Round6(z);
    return m;
}

Frame BuildSkeleton() {
    std::vector<Frame> frames(kBoneCount);
    for (int i = 0; i < kBoneCount; ++i) {
        frames[static_cast<std::size_t>(i)].name = kBones[i].name;
        frames[static_cast<std::size_t>(i)].transform = Translation(kBones[i].x, kBones[i].y, kBones[i].z);
    }
    // Attach children from the last bone backwards so that indices stay valid
    // and every child list keeps the table's order.
    for (int i = kBoneCount - 1; i > 0; --i) {
        Frame& parent = frames[static_cast<std::size_t>(BoneIndex(kBones[i].parent))];
        parent.children.insert(parent.children.begin(), std::move(frames[static_cast<std::size_t>(i)]));
    }
    return std::move(frames[0]);
}

// One box per bone around the segment to its first child (leaf bones get a
// short stub). The four corners at the parent's end are shared 75/25 with the
// parent bone, so joints bend smoothly.
xfile::Mesh BuildBody() {
    xfile::Mesh mesh;
    mesh.name = "Body";
    mesh.normals.emplace();
    std::map<int, std::pair<std::vector<std::uint32_t>, std::vector<float>>> weights;
    for (int b = 1; b < kBoneCount; ++b) {
        Vec a = WorldJoint(b);
        Vec e = a;
        int child = -1;
        for (int c = b + 1; c < kBoneCount; ++c)
            if (kBones[c].parent && BoneIndex(kBones[c].parent) == b) {
                child = c;
                break;
            }
        if (child >= 0) {
            e = WorldJoint(child);
        } else {
            Vec d{kBones[b].x, kBones[b].y, kBones[b].z};
            double len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            e = {a.x + d.x / len * 0.08, a.y + d.y / len * 0.08, a.z + d.z / len * 0.08};
        }
        double w = kBones[b].halfWidth;
        Vec lo{std::min(a.x, e.x) - w, std::min(a.y, e.y) - w, std::min(a.z, e.z) - w};
        Vec hi{std::max(a.x, e.x) + w, std::max(a.y, e.y) + w, std::max(a.z, e.z) + w};
        lo.y = std::max(lo.y, 0.0);  // the soles stand flat on the ground, y = 0
        // Along the segment's main axis, which side holds the parent joint.
        double d[3] = {e.x - a.x, e.y - a.y, e.z - a.z};
        int axis = 0;
        for (int k = 1; k < 3; ++k)
            if (std::fabs(d[k]) > std::fabs(d[axis])) axis = k;
        bool parentAtLow = d[axis] >= 0;

        auto base = static_cast<std::uint32_t>(mesh.positions.size());
        for (int corner = 0; corner < 8; ++corner) {
            bool cx = corner & 1, cy = corner & 2, cz = corner & 4;
            mesh.positions.push_back({Round6(cx ? hi.x : lo.x), Round6(cy ? hi.y : lo.y), Round6(cz ? hi.z : lo.z)});
            mesh.texCoords.push_back({Round6(cx ? 0.75 : 0.25), Round6(cy ? 0.0 : 1.0)});
            bool side[3] = {cx, cy, cz};
            bool nearParent = side[axis] != parentAtLow;
            int parent = BoneIndex(kBones[b].parent);
            auto v = base + static_cast<std::uint32_t>(corner);
            if (nearParent && parent > 0) {
                weights[b].first.push_back(v);
                weights[b].second.push_back(0.75f);
                weights[parent].first.push_back(v);
                weights[parent].second.push_back(0.25f);
            } else {
                weights[b].first.push_back(v);
                weights[b].second.push_back(1.0f);
            }
        }
        // Six sides, two triangles each, wound clockwise seen from outside.
        static constexpr std::uint32_t kQuads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                                       {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
        static constexpr D3DXVECTOR3 kNormals[6] = {{0, 0, -1}, {0, 0, 1},  {0, -1, 0},
                                                    {0, 1, 0},  {-1, 0, 0}, {1, 0, 0}};
        auto nbase = static_cast<std::uint32_t>(mesh.normals->normals.size());
        for (int q = 0; q < 6; ++q) {
            mesh.normals->normals.push_back(kNormals[q]);
            const std::uint32_t* c = kQuads[q];
            std::uint32_t n = nbase + static_cast<std::uint32_t>(q);
            mesh.faces.Add({base + c[0], base + c[1], base + c[2]});
            mesh.faces.Add({base + c[0], base + c[2], base + c[3]});
            mesh.normals->faces.Add({n, n, n});
            mesh.normals->faces.Add({n, n, n});
        }
    }

    xfile::MaterialList& list = mesh.materialList.emplace();
    list.faceMaterials.assign(mesh.faces.size(), 0);
    xfile::Material skin;
    skin.name = "Skin";
    skin.faceColor = {0.8f, 0.62f, 0.5f, 1.0f};
    skin.power = 16.0f;
    skin.specular = {0.2f, 0.2f, 0.2f};
    skin.emissive = {0.0f, 0.0f, 0.0f};
    list.materials.push_back(skin);

    // Bind pose has no rotation: the offset matrix only undoes the joint position.
    std::vector<int> influences(mesh.positions.size(), 0);
    for (auto& [b, iw] : weights) {
        xfile::SkinWeights s;
        s.boneName = kBones[b].name;
        s.vertexIndices = iw.first;
        s.weights = iw.second;
        Vec j = WorldJoint(b);
        s.offset = Translation(-j.x, -j.y, -j.z);
        for (std::uint32_t v : s.vertexIndices) ++influences[v];
        mesh.skinWeights.push_back(std::move(s));
    }
    xfile::SkinMeshHeader& h = mesh.skinHeader.emplace();
    h.maxWeightsPerVertex = static_cast<std::uint16_t>(*std::max_element(influences.begin(), influences.end()));
    std::uint16_t perFace = 0;
    for (std::size_t f = 0; f < mesh.faces.size(); ++f) {
        std::set<std::string> bones;
        for (std::uint32_t k = 0; k < 3; ++k) {
            std::uint32_t v = mesh.faces.indices[f * 3 + k];
            for (const auto& s : mesh.skinWeights)
                if (std::find(s.vertexIndices.begin(), s.vertexIndices.end(), v) != s.vertexIndices.end())
                    bones.insert(s.boneName);
        }
        perFace = std::max(perFace, static_cast<std::uint16_t>(bones.size()));
    }
    h.maxWeightsPerFace = perFace;
    h.bones = static_cast<std::uint16_t>(mesh.skinWeights.size());
    return mesh;
}

// Rotation of a bone at a time, as Euler angles in radians (X pitch, Y yaw,
// Z roll), and an extra offset of its joint.
struct Pose {
    double rx = 0, ry = 0, rz = 0;
    double dx = 0, dy = 0, dz = 0;
};
using PoseFn = std::function<Pose(const std::string& bone, double phase)>;

// q = qx * qy * qz (Hamilton products), stored as D3DXQUATERNION(x, y, z, w):
// the rotation D3DXMatrixRotationQuaternion turns into the bone's matrix. The
// writer stores its conjugate in the file, as every X reader expects.
D3DXQUATERNION Euler(double rx, double ry, double rz) {
    struct Q {
        double w, x, y, z;
    };
    auto mul = [](Q a, Q b) {
        return Q{a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                 a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
    };
    Q qx{std::cos(rx / 2), std::sin(rx / 2), 0, 0};
    Q qy{std::cos(ry / 2), 0, std::sin(ry / 2), 0};
    Q qz{std::cos(rz / 2), 0, 0, std::sin(rz / 2)};
    Q q = mul(mul(qx, qy), qz);
    return D3DXQUATERNION(Round6(q.x), Round6(q.y), Round6(q.z), Round6(q.w));
}

// A motion file: the skeleton and one animation set whose every frame has a
// rotation and a position key at each of `keys` evenly spaced times over
// `frames` frames. With `loop`, the last key repeats the first exactly.
Document BuildMotion(const std::string& setName, int frames, int keys, bool loop, const PoseFn& pose) {
    Document doc;
    doc.ticksPerSecond = kTicksPerSecond;
    doc.frames.push_back(BuildSkeleton());
    xfile::AnimationSet& set = doc.animationSets.emplace_back();
    set.name = setName;
    for (int b = 0; b < kBoneCount; ++b) {
        xfile::Animation& anim = set.animations.emplace_back();
        anim.frameName = kBones[b].name;
        anim.options = xfile::AnimationOptions{loop ? 1u : 0u, 1u};
        for (int k = 0; k < keys; ++k) {
            int sample = loop && k == keys - 1 ? 0 : k;
            double phase = static_cast<double>(sample) / (keys - 1);
            auto time =
                static_cast<std::uint32_t>(std::lround(static_cast<double>(frames) * k / (keys - 1))) * kTicksPerFrame;
            Pose p = b == 0 ? Pose{} : pose(kBones[b].name, phase);
            anim.rotationKeys.push_back({time, Euler(p.rx, p.ry, p.rz)});
            D3DXVECTOR3 pos{Round6(kBones[b].x + p.dx), Round6(kBones[b].y + p.dy), Round6(kBones[b].z + p.dz)};
            anim.positionKeys.push_back({time, pos});
        }
    }
    return doc;
}

// Moves the root frame's position keys forwards (-Z) at `speed` metres a
// second from their times, the last key of a loop included: the motion
// carries its travel.
void AddTravel(Document& doc, double speed) {
    xfile::Animation& root = doc.animationSets.at(0).animations.at(0);
    for (auto& key : root.positionKeys)
        key.value.z = Round6(key.value.z - speed * static_cast<double>(key.time) / kTicksPerSecond);
}

bool Left(const std::string& bone) { return bone.rfind("Left", 0) == 0; }
bool Is(const std::string& bone, const char* part) { return bone.find(part) != std::string::npos; }

// Arms hang down from the T-pose bind.
void ArmsDown(const std::string& bone, Pose& p) {
    if (Is(bone, "UpperArm")) p.rz = Left(bone) ? -1.35 : 1.35;
}

// Leg angles about the X axis (the character's left-right axis) that put the
// ankle at (ankleY, ankleZ), with the hip joint at (hipY, hipZ) and the knee
// in front: the thigh's rotation (positive swings it forwards), the knee's
// (negative bends it) and the foot's, which keeps the sole level with the
// ground. All three turn about parallel axes, so they simply add up.
struct LegAngles {
    double thigh = 0, knee = 0, foot = 0;
};
LegAngles SolveLeg(double hipY, double hipZ, double ankleY, double ankleZ) {
    const double thighLength = -kBones[BoneIndex("LeftLowerLeg")].y;
    const double shinLength = -kBones[BoneIndex("LeftFoot")].y;
    const double dy = ankleY - hipY, dz = ankleZ - hipZ;
    const double reach = std::min(std::sqrt(dy * dy + dz * dz), (thighLength + shinLength) * 0.9999);
    const double toAnkle = std::atan2(-dz, -dy);  // forwards of straight down
    const double atHip = std::acos(
        std::clamp((thighLength * thighLength + reach * reach - shinLength * shinLength) / (2 * thighLength * reach),
                   -1.0, 1.0));
    const double bend = std::acos(std::clamp((reach * reach - thighLength * thighLength - shinLength * shinLength) /
                                                 (2 * thighLength * shinLength),
                                             -1.0, 1.0));
    LegAngles a;
    a.thigh = toAnkle + atHip;
    a.knee = -bend;
    a.foot = -(a.thigh + a.knee);
    return a;
}

}  // namespace

std::vector<std::string> FrameNames() {
    std::vector<std::string> names;
    for (const Bone& b : kBones) names.emplace_back(b.name);
    return names;
}

Document MakeCharacter() {
    Document doc = MakeIdle();
    doc.frames[0].meshes.push_back(BuildBody());
    return doc;
}

// Walk cycle: 30 frames (1.2 s), a key at every frame. Loop points: frames 0
// and 30, whose keys are identical but for the root's travel, so the body's
// cycle repeats without a seam.
//
// The walk carries its travel, as a captured walk does: the root frame
// ("Character") moves forwards (-Z) at kWalkSpeed, 0.9 m over the cycle, and
// jumps back at the loop; a player takes that travel out of the pose and
// moves the character by it. Under the root the body walks in place: each
// foot is on the ground for 60% of the cycle (the left from frame 0, the
// right from frame 15), flat, its ankle moving straight backwards at the
// walk's speed from a half step in front of the hip to a half step behind
// it, so in the world the foot stays planted while it carries the weight.
// In the remaining 40% the foot lifts and swings forwards. The legs reach the
// feet through two-bone leg solving, so the knees bend most in the swing. The
// hips are lowest with both feet down and highest over the supporting foot.
// The arms swing opposite to the legs with bent elbows, the shoulders turn
// with them and the head keeps looking ahead.
Document MakeWalk() {
    Document walk = BuildMotion("Walk", 30, 31, true, [](const std::string& bone, double phase) {
        constexpr double kStance = 0.6;  // part of the cycle a foot carries weight
        constexpr double kCycleSeconds = 30.0 / 25.0;
        const double halfStep = kWalkSpeed * kStance * kCycleSeconds / 2;
        Pose p;
        const double c = std::cos(2 * kPi * phase);
        const double side = Left(bone) ? 1.0 : -1.0;
        ArmsDown(bone, p);
        // The hip joint's height above the ankle of a foot on the ground.
        const double hipHeight = 0.785 + 0.02 * std::cos(4 * kPi * (phase - 0.3));
        const Vec ankleBind = WorldJoint(BoneIndex("LeftFoot"));
        const double hipJointY = ankleBind.y + hipHeight;
        const double hipsDy = hipJointY - WorldJoint(BoneIndex("LeftUpperLeg")).y;
        if (bone == "Hips") {
            p.dy = hipsDy;
        } else if (bone == "Spine") {
            p.rx = -0.05;  // leaning into the walk
        } else if (bone == "Chest") {
            p.ry = -0.07 * c;  // the shoulders turn with the arms
        } else if (bone == "Head") {
            p.ry = 0.07 * c;
        } else if (Is(bone, "Leg") || Is(bone, "Foot")) {
            double t = std::fmod(phase + (Left(bone) ? 0.0 : 0.5), 1.0);
            double ankleY = ankleBind.y, ankleZ;
            if (t < kStance) {
                ankleZ = -halfStep + 2 * halfStep * t / kStance;
            } else {
                double s = (t - kStance) / (1 - kStance);
                ankleZ = halfStep - 2 * halfStep * (1 - std::cos(kPi * s)) / 2;
                ankleY += 0.07 * std::sin(kPi * s);
            }
            const LegAngles a = SolveLeg(hipJointY, 0.0, ankleY, ankleZ);
            if (Is(bone, "UpperLeg")) p.rx = a.thigh;
            else if (Is(bone, "LowerLeg")) p.rx = a.knee;
            else p.rx = a.foot;
        } else if (Is(bone, "UpperArm")) {
            p.rx = -0.35 * c * side;  // forwards as the other leg is
        } else if (Is(bone, "LowerArm")) {
            // The elbow bends about the axis across the arm, more as it swings forwards.
            double forwards = std::max(0.0, -c * side);
            p.ry = side * (0.35 + 0.3 * forwards);
        }
        return p;
    });
    AddTravel(walk, kWalkSpeed);
    return walk;
}

// Upper-body wave: 50 frames (2 s), 26 keys; the right arm rises, the
// forearm waves three times, the legs hold the bind pose.
Document MakeWave() {
    return BuildMotion("Wave", 50, 26, false, [](const std::string& bone, double phase) {
        Pose p;
        ArmsDown(bone, p);
        double raise = std::sin(kPi * phase);  // up and back down
        if (bone == "RightUpperArm") {
            p.rz = 1.35 - 2.6 * raise;
        } else if (bone == "RightLowerArm") {
            p.rz = -0.5 * raise * std::sin(6 * kPi * phase) - 0.6 * raise;
        } else if (bone == "Head") {
            p.rz = -0.08 * raise;
        } else if (bone == "Chest") {
            p.rz = 0.04 * raise;
        }
        return p;
    });
}

// Idle: 75 frames (3 s), 26 keys, a loop over frames 0..75. The weight shifts
// from foot to foot: the hips move sideways by about 3.7 cm each way while the
// legs lean together, so both feet stay where they are, flat on the ground,
// and the upper body leans back a little against it. One breath: the chest
// lifts and tilts back and the shoulders rise. The head looks around and the
// arms hang relaxed with soft elbows.
Document MakeIdle() {
    return BuildMotion("Idle", 75, 26, true, [](const std::string& bone, double phase) {
        Pose p;
        const double s = std::sin(2 * kPi * phase);
        const double breath = (1 - std::cos(2 * kPi * phase)) / 2;  // 0 out, 1 in
        const double side = Left(bone) ? 1.0 : -1.0;
        const double lean = 0.045 * s;  // of the legs; positive moves the hips to the left (+X)
        const double legLength = WorldJoint(BoneIndex("LeftUpperLeg")).y - WorldJoint(BoneIndex("LeftFoot")).y;
        ArmsDown(bone, p);
        if (bone == "Hips") {
            p.dx = legLength * std::sin(lean);
            p.dy = -legLength * (1 - std::cos(lean));
        } else if (Is(bone, "UpperLeg")) {
            p.rz = -lean;
        } else if (Is(bone, "Foot")) {
            p.rz = lean;
        } else if (bone == "Spine") {
            p.rz = 0.6 * lean;
        } else if (bone == "Chest") {
            p.rx = 0.06 * breath;
            p.dy = 0.012 * breath;
        } else if (bone == "Neck") {
            p.rx = -0.06 * breath;
        } else if (bone == "Head") {
            p.ry = 0.15 * std::sin(2 * kPi * phase + 1.0);
        } else if (Is(bone, "Shoulder")) {
            p.dy = 0.012 * breath;
        } else if (Is(bone, "UpperArm")) {
            p.rz += side * 0.03 * s;
        } else if (Is(bone, "LowerArm")) {
            p.ry = side * 0.2;
        }
        return p;
    });
}

// Lean: 75 frames (3 s), 26 keys, no loop. The spine bends to the side
// (about its parent's Z axis, up to 0.25 rad) and a little forwards (about
// X, up to 0.1 rad) and straightens again, easing in and out; the rest of the body
// holds the pose every sample motion starts from. Authored to be added on
// top of another motion, from its upright first frame.
Document MakeLean() {
    return BuildMotion("Lean", 75, 26, false, [](const std::string& bone, double phase) {
        Pose p;
        ArmsDown(bone, p);
        if (bone == "Spine") {
            const double bend = (1 - std::cos(2 * kPi * phase)) / 2;  // 0 upright, 1 leaning
            p.rx = -0.1 * bend;
            p.rz = -0.25 * bend;
        }
        return p;
    });
}

std::vector<SampleFile> MakeAll() {
    std::vector<SampleFile> files;
    files.push_back({"character.x", MakeCharacter()});
    files.push_back({"walk.x", MakeWalk()});
    files.push_back({"wave.x", MakeWave()});
    files.push_back({"idle.x", MakeIdle()});
    files.push_back({"lean.x", MakeLean()});
    return files;
}

Document PoseAsBind(const Document& motion, std::size_t key) {
    Document doc;
    doc.ticksPerSecond = motion.ticksPerSecond;
    doc.frames = motion.frames;
    xfile::AnimationSet& bind = doc.animationSets.emplace_back();
    bind.name = "BindPose";
    if (motion.animationSets.empty()) return doc;
    for (const xfile::Animation& a : motion.animationSets.front().animations) {
        Frame* f = xfile::FindFrame(doc, a.frameName);
        if (!f || a.rotationKeys.empty() || a.positionKeys.empty()) continue;
        const D3DXQUATERNION q = a.rotationKeys[std::min(key, a.rotationKeys.size() - 1)].value;
        const D3DXVECTOR3 p = a.positionKeys[std::min(key, a.positionKeys.size() - 1)].value;
        D3DXMatrixRotationQuaternion(&f->transform, &q);
        f->transform._41 = p.x;
        f->transform._42 = p.y;
        f->transform._43 = p.z;
        xfile::Animation& out = bind.animations.emplace_back();
        out.frameName = a.frameName;
        out.rotationKeys = {{0, q}};
        out.positionKeys = {{0, p}};
    }
    return doc;
}

bool RenameFrame(Document& doc, const std::string& from, const std::string& to) {
    Frame* f = xfile::FindFrame(doc, from);
    if (!f) return false;
    f->name = to;
    for (auto& set : doc.animationSets)
        for (auto& a : set.animations)
            if (a.frameName == from) a.frameName = to;
    auto renameWeights = [&](std::vector<xfile::Mesh>& meshes) {
        for (auto& m : meshes)
            for (auto& s : m.skinWeights)
                if (s.boneName == from) s.boneName = to;
    };
    renameWeights(doc.meshes);
    xfile::ForEachFrame(doc.frames, [&](Frame& fr, Frame*, int) { renameWeights(fr.meshes); });
    return true;
}

bool RemoveFrame(Document& doc, const std::string& name) {
    std::function<bool(std::vector<Frame>&)> remove = [&](std::vector<Frame>& frames) {
        for (auto it = frames.begin(); it != frames.end(); ++it) {
            if (it->name == name) {
                // The frame's own meshes go with it.
                std::vector<Frame> children = std::move(it->children);
                auto at = frames.erase(it);
                frames.insert(at, std::make_move_iterator(children.begin()), std::make_move_iterator(children.end()));
                return true;
            }
            if (remove(it->children)) return true;
        }
        return false;
    };
    if (!remove(doc.frames)) return false;
    for (auto& set : doc.animationSets)
        std::erase_if(set.animations, [&](const xfile::Animation& a) { return a.frameName == name; });
    auto dropWeights = [&](std::vector<xfile::Mesh>& meshes) {
        for (auto& m : meshes) {
            std::erase_if(m.skinWeights, [&](const xfile::SkinWeights& s) { return s.boneName == name; });
            if (m.skinHeader) m.skinHeader->bones = static_cast<std::uint16_t>(m.skinWeights.size());
        }
    };
    dropWeights(doc.meshes);
    xfile::ForEachFrame(doc.frames, [&](Frame& fr, Frame*, int) { dropWeights(fr.meshes); });
    return true;
}

}  // namespace velmora::sample
