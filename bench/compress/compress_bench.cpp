// Compressed motions at 0.1 mm (0.01 cm, the captured skeleton's units) with
// the uncompressed interpolate set as the baseline in the same run, on one
// minute of captured-looking motion at 30, 60 and 120 fps:
//   Memory/*    heap the motion holds once played, per bone and original
//               frame (counter bytes_per_bone_frame; the compressed rows also
//               give the measured errors in mm);
//   Sample/*    one pose (every bone) a call, moving on by 1/25 or 1/60 s,
//               through SampleMatrices as the blender reads it, and (1/60 s)
//               through GetMatrixFromTime bone by bone;
//   Compress/*  reduction, quantisation and the error measurement of one
//               minute of motion.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "host/dx8/compress.h"
#include "tests/host/dx8/captured_motion.h"

// Live heap bytes, to tell what a set holds. (GCC takes the free of what
// this operator new returned for a mismatch.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
std::size_t g_live = 0;
}
void* operator new(std::size_t size) {
    void* p = std::malloc(size + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = size;
    g_live += size;
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    void* base = static_cast<char*>(p) - 16;
    g_live -= *static_cast<std::size_t*>(base);
    std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

constexpr double kTolerance = 0.01;  // cm
constexpr double kSeconds = 60.0;

bool Smoke() { return std::getenv("VELMORA_BENCH_SMOKE") != nullptr; }

capture::Options Minute(int fps) {
    capture::Options options;
    options.fps = fps;
    options.seconds = Smoke() ? 2.0 : kSeconds;
    return options;
}

std::unique_ptr<Zyn_DX8_MatrixInterpolateSet> Motion(int fps, bool compressed, dx8::CompressionResult* result = nullptr) {
    auto set = std::make_unique<Zyn_DX8_MatrixInterpolateSet>();
    capture::Fill(*set, Minute(fps));
    if (compressed) {
        dx8::CompressionSettings settings;
        settings.tolerance = kTolerance;
        const dx8::CompressionResult r = dx8::CompressInterpolateSet(*set, settings);
        if (result) *result = r;
    }
    return set;
}

void Memory(benchmark::State& state, bool compressed) {
    const int fps = static_cast<int>(state.range(0));
    double perBoneFrame = 0.0;
    dx8::CompressionResult result;
    for (auto _ : state) {
        const std::size_t before = g_live;
        auto set = Motion(fps, compressed, &result);
        std::vector<dx8::SampleCursor> cursors(static_cast<std::size_t>(set->GetMatrixCount()));
        std::vector<dx8::BoneSample> out(cursors.size());
        set->SampleMatrices(1.0f, set->GetMatrixCount(), cursors.data(), out.data());
        benchmark::DoNotOptimize(set->GetMatrixFromTime(1.0f, 0));
        const std::size_t held = g_live - before - (cursors.capacity() * sizeof cursors[0]) -
                                 (out.capacity() * sizeof out[0]);
        const double frames = Minute(fps).seconds * fps + 1;
        perBoneFrame = static_cast<double>(held) / (frames * set->GetMatrixCount());
    }
    state.counters["bytes_per_bone_frame"] = perBoneFrame;
    if (compressed) {
        state.counters["max_error_mm"] = result.maxError * 10.0;
        state.counters["p99_error_mm"] = result.p99Error * 10.0;
    }
}
void BM_Memory_Uncompressed(benchmark::State& state) { Memory(state, false); }
void BM_Memory_Compressed(benchmark::State& state) { Memory(state, true); }
BENCHMARK(BM_Memory_Uncompressed)->Arg(30)->Arg(60)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory_Compressed)->Arg(30)->Arg(60)->Arg(120)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sets built once per run for the sampling rows.
Zyn_DX8_MatrixInterpolateSet& Cached(int fps, bool compressed) {
    static std::unique_ptr<Zyn_DX8_MatrixInterpolateSet> sets[2][3];
    const int slot = fps == 30 ? 0 : fps == 60 ? 1 : 2;
    auto& set = sets[compressed][slot];
    if (!set) set = Motion(fps, compressed);
    return *set;
}

// One pose every 1/rate s, in 1/25 s frames, wrapping at the end.
struct Clock {
    float frame = 0.0f, length, step;
    Clock(float seconds, int rate) : length(static_cast<float>(seconds * 25.0)), step(25.0f / static_cast<float>(rate)) {}
    float Next() {
        frame += step;
        if (frame > length) frame = 0.0f;
        return frame;
    }
};

void SamplePoses(benchmark::State& state, bool compressed) {
    const int fps = static_cast<int>(state.range(0));
    Zyn_DX8_MatrixInterpolateSet& set = Cached(fps, compressed);
    const int n = set.GetMatrixCount();
    std::vector<dx8::SampleCursor> cursors(static_cast<std::size_t>(n));
    std::vector<dx8::BoneSample> out(cursors.size());
    Clock clock(static_cast<float>(Minute(fps).seconds), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        set.SampleMatrices(clock.Next(), n, cursors.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
void BM_Sample_Uncompressed(benchmark::State& state) { SamplePoses(state, false); }
void BM_Sample_Compressed(benchmark::State& state) { SamplePoses(state, true); }
// Arguments: the motion's frame rate, the rate it is played at.
void PlayRates(benchmark::internal::Benchmark* b) {
    for (int fps : {30, 60, 120})
        for (int rate : {25, 60}) b->Args({fps, rate});
}
BENCHMARK(BM_Sample_Uncompressed)->Apply(PlayRates);
BENCHMARK(BM_Sample_Compressed)->Apply(PlayRates);

void MatricesFromTime(benchmark::State& state, bool compressed) {
    const int fps = static_cast<int>(state.range(0));
    Zyn_DX8_MatrixInterpolateSet& set = Cached(fps, compressed);
    const int n = set.GetMatrixCount();
    Clock clock(static_cast<float>(Minute(fps).seconds), 60);
    for (auto _ : state) {
        const float frame = clock.Next();
        for (int i = 0; i < n; ++i) benchmark::DoNotOptimize(set.GetMatrixFromTime(frame, i));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
void BM_MatrixFromTime_Uncompressed(benchmark::State& state) { MatricesFromTime(state, false); }
void BM_MatrixFromTime_Compressed(benchmark::State& state) { MatricesFromTime(state, true); }
BENCHMARK(BM_MatrixFromTime_Uncompressed)->Arg(30)->Arg(60)->Arg(120);
BENCHMARK(BM_MatrixFromTime_Compressed)->Arg(30)->Arg(60)->Arg(120);

void BM_Compress(benchmark::State& state) {
    const int fps = static_cast<int>(state.range(0));
    Zyn_DX8_MatrixInterpolateSet original;
    capture::Fill(original, Minute(fps));
    dx8::CompressionSettings settings;
    settings.tolerance = kTolerance;
    for (auto _ : state) {
        state.PauseTiming();
        Zyn_DX8_MatrixInterpolateSet set(original);
        state.ResumeTiming();
        benchmark::DoNotOptimize(dx8::CompressInterpolateSet(set, settings));
    }
}
BENCHMARK(BM_Compress)->Arg(30)->Arg(60)->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace
