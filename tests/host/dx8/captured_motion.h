// A captured-looking motion for tests and benchmarks: a humanoid skeleton of
// 52 joints in centimetres (hips, spine, neck and head, arms with five
// three-joint fingers, legs with toes), every joint turning along smooth
// curves of its own with measurement noise on each key, the hips walking
// forward. The same seed gives the same motion.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "host/d3dx/d3dx.h"
#include "host/dx8/dx8.h"

namespace capture {

struct Joint {
    std::string name;
    int parent;
    float x, y, z;     // offset from the parent, cm
    float amplitude;   // of its swing, radians
};

inline std::vector<Joint> Skeleton() {
    std::vector<Joint> joints = {
        {"Hips", -1, 0, 95, 0, 0.15f},   {"Spine", 0, 0, 10, 0, 0.1f},   {"Spine1", 1, 0, 12, 0, 0.08f},
        {"Spine2", 2, 0, 12, 0, 0.08f},  {"Neck", 3, 0, 14, 0, 0.15f},   {"Head", 4, 0, 10, 0, 0.2f},
    };
    for (int side = 0; side < 2; ++side) {
        const float s = side ? -1.0f : 1.0f;
        const std::string p = side ? "Right" : "Left";
        const int base = static_cast<int>(joints.size());
        joints.push_back({p + "Shoulder", 3, s * 4, 11, 0, 0.1f});
        joints.push_back({p + "Arm", base, s * 13, 0, 0, 0.5f});
        joints.push_back({p + "ForeArm", base + 1, s * 27, 0, 0, 0.6f});
        joints.push_back({p + "Hand", base + 2, s * 25, 0, 0, 0.4f});
        for (int finger = 0; finger < 5; ++finger) {
            int parent = base + 3;
            for (int bone = 0; bone < 3; ++bone) {
                const int index = static_cast<int>(joints.size());
                joints.push_back({p + "Finger" + std::to_string(finger) + std::to_string(bone), parent,
                                  bone ? s * 3.0f : s * 8.0f, 0, (finger - 2) * 2.0f, 0.3f});
                parent = index;
            }
        }
    }
    for (int side = 0; side < 2; ++side) {
        const float s = side ? -1.0f : 1.0f;
        const std::string p = side ? "Right" : "Left";
        const int base = static_cast<int>(joints.size());
        joints.push_back({p + "UpLeg", 0, s * 9, -5, 0, 0.6f});
        joints.push_back({p + "Leg", base, 0, -42, 0, 0.7f});
        joints.push_back({p + "Foot", base + 1, 0, -40, 0, 0.4f});
        joints.push_back({p + "ToeBase", base + 2, 0, -6, 12, 0.3f});
    }
    return joints;
}

struct Options {
    double seconds = 10.0;
    int fps = 120;
    double angleNoise = 1e-4;      // radians, standard deviation per key
    double positionNoise = 0.005;  // cm, on the hips' translation
    unsigned seed = 7;
};

// Every joint keyed at every frame: rotation, scale 1, and its offset (the
// hips their walk).
inline void Fill(Zyn_DX8_MatrixInterpolateSet& set, const Options& options = {}) {
    const std::vector<Joint> joints = Skeleton();
    std::mt19937 random(options.seed);
    std::normal_distribution<double> angleNoise(0.0, options.angleNoise), positionNoise(0.0, options.positionNoise);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    const int frames = static_cast<int>(options.seconds * options.fps) + 1;
    for (std::size_t j = 0; j < joints.size(); ++j) {
        const Joint& joint = joints[j];
        dx8::MatrixTrack track;
        track.name = joint.name;
        track.hasName = true;
        track.parent = joint.parent;
        D3DXMatrixTranslation(&track.rest, joint.x, joint.y, joint.z);
        // Three axes, each a sum of two sines of its own.
        double frequency[3][2], phase[3][2], weight[3];
        for (int a = 0; a < 3; ++a) {
            weight[a] = joint.amplitude * (a == 0 ? 1.0 : 0.4 * uniform(random));
            for (int k = 0; k < 2; ++k) {
                frequency[a][k] = 0.4 + 1.6 * uniform(random);
                phase[a][k] = 6.283 * uniform(random);
            }
        }
        for (int f = 0; f < frames; ++f) {
            const double t = static_cast<double>(f) / options.fps;
            const auto tick = static_cast<std::uint32_t>(std::lround(t * dx8::kTicksPerSecond));
            double angle[3];
            for (int a = 0; a < 3; ++a)
                angle[a] = weight[a] * (0.7 * std::sin(6.283 * frequency[a][0] * t + phase[a][0]) +
                                        0.3 * std::sin(6.283 * frequency[a][1] * t + phase[a][1])) +
                           angleNoise(random);
            D3DXQUATERNION q, axisTurn[3];
            for (int a = 0; a < 3; ++a) {
                D3DXVECTOR3 axis(a == 0 ? 1.0f : 0.0f, a == 1 ? 1.0f : 0.0f, a == 2 ? 1.0f : 0.0f);
                D3DXQuaternionRotationAxis(&axisTurn[a], &axis, static_cast<float>(angle[a]));
            }
            D3DXQuaternionMultiply(&q, &axisTurn[0], &axisTurn[1]);
            D3DXQuaternionMultiply(&q, &q, &axisTurn[2]);
            track.rotationKeys.push_back({tick, q});
            track.scaleKeys.push_back({tick, D3DXVECTOR3(1, 1, 1)});
            D3DXVECTOR3 offset(joint.x, joint.y, joint.z);
            if (joint.parent < 0) {
                offset.x += static_cast<float>(2.0 * std::sin(6.283 * 0.9 * t) + positionNoise(random));
                offset.y += static_cast<float>(1.5 * std::sin(6.283 * 1.8 * t) + positionNoise(random));
                offset.z += static_cast<float>(120.0 * t + positionNoise(random));
            }
            track.translationKeys.push_back({tick, offset});
        }
        set.SetMatrixFrames(static_cast<int>(j), track);
    }
}

}  // namespace capture
