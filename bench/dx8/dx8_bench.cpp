// Per-bone GetMatrixFromTime, and the whole skeleton sampled at once, against the previous sampling (double-precision
// factor and slerp, keys searched on every call), side by side on the same
// rig: 100 keys per track over 4 s, rotation, scale and translation keyed.
// Cases: stepping at 25 and 60 rendered frames per second, and random access.
// Counters: new_ns and baseline_ns per bone, speedup = baseline / new.
// BM_GetMatrixFromTimeAgainstPrevious: the same per-bone calls against the
// set's previous sampling (bench/baseline/previous_sampling.h), which gives
// the same values: speedup = previous / now.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/baseline/compare.h"
#include "bench/baseline/pose_reference.h"
#include "bench/baseline/previous_sampling.h"
#include "host/dx8/dx8.h"

namespace {

constexpr int kKeys = 100;
constexpr double kSeconds = 4.0;
constexpr float kLastFrame = static_cast<float>(kSeconds * 25.0);

// A clock that walks through the motion at a fixed step and wraps at its end,
// or jumps to precomputed random frames.
class Clock {
public:
    Clock(float step, bool random) : step_(step) {
        if (!random) return;
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> anywhere(0.0f, kLastFrame);
        frames_.resize(4096);
        for (float& f : frames_) f = anywhere(rng);
    }
    float Next() {
        if (!frames_.empty()) {
            next_ = (next_ + 1) % frames_.size();
            return frames_[next_];
        }
        frame_ += step_;
        if (frame_ > kLastFrame) frame_ = 0.0f;
        return frame_;
    }

private:
    float step_;
    float frame_ = 0.0f;
    std::vector<float> frames_;
    std::size_t next_ = 0;
};

// args: bones, rendered frames per second (0 = random access).
void BM_GetMatrixFromTime(benchmark::State& state) {
    const int bones = static_cast<int>(state.range(0));
    const int fps = static_cast<int>(state.range(1));
    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet set;
    pose_reference::FillRandomRig(set, bones, kKeys, kSeconds, 11);
    pose_reference::Sampler baseline(set);
    const float step = fps > 0 ? 25.0f / static_cast<float>(fps) : 0.0f;
    Clock newClock(step, fps == 0), baselineClock(step, fps == 0);
    bench_compare::RunSideBySide(
        state, bones, 8,
        [&] {
            const float frame = newClock.Next();
            for (int b = 0; b < bones; ++b) benchmark::DoNotOptimize(set.GetMatrixFromTime(frame, b));
        },
        [&] {
            const float frame = baselineClock.Next();
            for (int b = 0; b < bones; ++b) benchmark::DoNotOptimize(baseline.GetMatrixFromTime(frame, b));
        });
}
BENCHMARK(BM_GetMatrixFromTime)->ArgNames({"bones", "fps"})->ArgsProduct({{22, 64, 200}, {25, 60, 0}});

// The whole skeleton at once into scale, rotation and translation, with the
// reader's own cursors (what the blender samples per instruction and frame),
// against the same baseline.
void BM_SampleMatrices(benchmark::State& state) {
    const int bones = static_cast<int>(state.range(0));
    const int fps = static_cast<int>(state.range(1));
    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet set;
    pose_reference::FillRandomRig(set, bones, kKeys, kSeconds, 11);
    pose_reference::Sampler baseline(set);
    std::vector<dx8::SampleCursor> cursors(static_cast<std::size_t>(bones));
    std::vector<dx8::BoneSample> samples(static_cast<std::size_t>(bones));
    const float step = fps > 0 ? 25.0f / static_cast<float>(fps) : 0.0f;
    Clock newClock(step, fps == 0), baselineClock(step, fps == 0);
    bench_compare::RunSideBySide(
        state, bones, 8,
        [&] {
            set.SampleMatrices(newClock.Next(), bones, cursors.data(), samples.data());
            benchmark::DoNotOptimize(samples.data());
        },
        [&] {
            const float frame = baselineClock.Next();
            for (int b = 0; b < bones; ++b) benchmark::DoNotOptimize(baseline.GetMatrixFromTime(frame, b));
        });
}
BENCHMARK(BM_SampleMatrices)->ArgNames({"bones", "fps"})->ArgsProduct({{22, 64, 200}, {25, 60, 0}});

// Per-bone GetMatrixFromTime against the previous sampling of the same set.
void BM_GetMatrixFromTimeAgainstPrevious(benchmark::State& state) {
    const int bones = static_cast<int>(state.range(0));
    const int fps = static_cast<int>(state.range(1));
    EngineInterface engine;
    Zyn_DX8_MatrixInterpolateSet set;
    pose_reference::FillRandomRig(set, bones, kKeys, kSeconds, 11);
    previous_sampling::Tables previous(set);
    const float step = fps > 0 ? 25.0f / static_cast<float>(fps) : 0.0f;
    Clock newClock(step, fps == 0), previousClock(step, fps == 0);
    // Through a pointer, as a player calls it.
    Zyn_DX8_MatrixInterpolateSet* player = &set;
    benchmark::DoNotOptimize(player);
    bench_compare::RunSideBySide(
        state, bones, 8,
        [&] {
            const float frame = newClock.Next();
            for (int b = 0; b < bones; ++b) benchmark::DoNotOptimize(player->GetMatrixFromTime(frame, b));
        },
        [&] {
            const float frame = previousClock.Next();
            for (int b = 0; b < bones; ++b) benchmark::DoNotOptimize(previous.GetMatrixFromTime(frame, b));
        });
}
BENCHMARK(BM_GetMatrixFromTimeAgainstPrevious)->ArgNames({"bones", "fps"})->ArgsProduct({{22, 64, 200}, {25, 60, 0}});

}  // namespace
