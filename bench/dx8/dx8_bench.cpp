// GetMatrixFromTime of a 60-bone interpolate set with 500 keys per track:
// the blender evaluates every bone of every playing motion each frame.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host/dx8/dx8.h"

namespace {

constexpr int kBones = 60;
constexpr int kKeys = 500;

struct Fixture {
    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet set;
    Fixture() {
        for (int b = 0; b < kBones; ++b) {
            dx8::MatrixTrack track;
            track.hasName = true;
            track.name = "Bone" + std::to_string(b);
            track.parent = b - 1;
            for (int k = 0; k < kKeys; ++k) {
                const auto tick = static_cast<std::uint32_t>(k) * dx8::kTicksPerFrame;
                D3DXQUATERNION q;
                D3DXVECTOR3 axis(0.3f, 1.0f, 0.2f * static_cast<float>(b % 5));
                D3DXQuaternionRotationAxis(&q, &axis, 0.02f * static_cast<float>(k + b));
                track.rotationKeys.push_back({tick, q});
                track.scaleKeys.push_back({tick, D3DXVECTOR3(1.0f, 1.0f + 0.001f * static_cast<float>(k), 1.0f)});
                track.translationKeys.push_back({tick, D3DXVECTOR3(0.01f * static_cast<float>(k), 1.0f, 0.0f)});
            }
            set.SetMatrixFrames(b, track);
        }
    }
};

// Playing: every bone per rendered frame, time moving forwards (25 frames/s
// rendered at 60 Hz, so about 0.42 motion frames per render).
void BM_GetMatrixFromTime_Playing(benchmark::State& state) {
    Fixture f;
    float frame = 0.0f;
    for (auto _ : state) {
        for (int b = 0; b < kBones; ++b) benchmark::DoNotOptimize(f.set.GetMatrixFromTime(frame, b));
        frame += 0.42f;
        if (frame > kKeys) frame = 0.0f;
    }
    state.SetItemsProcessed(state.iterations() * kBones);
}
BENCHMARK(BM_GetMatrixFromTime_Playing);

// Jumping: every request at an unrelated time, so every key lookup searches.
void BM_GetMatrixFromTime_RandomFrames(benchmark::State& state) {
    Fixture f;
    std::mt19937 random(42);
    std::uniform_real_distribution<float> anywhere(0.0f, static_cast<float>(kKeys));
    std::vector<float> frames(1024);
    for (float& x : frames) x = anywhere(random);
    std::size_t next = 0;
    for (auto _ : state) {
        for (int b = 0; b < kBones; ++b) {
            benchmark::DoNotOptimize(f.set.GetMatrixFromTime(frames[next], b));
            next = (next + 1) % frames.size();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBones);
}
BENCHMARK(BM_GetMatrixFromTime_RandomFrames);

}  // namespace
