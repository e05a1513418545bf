// Our BVH reader against assimp's (aiImportFileFromMemory with the hint
// "bvh", no post-processing) on one generated motion capture file of about
// 10 MB: 60 joints in five chains, 120 frames a second, the root with 6
// channels and the others with 3, values written as exporters write them
// (four decimals).
//   - BM_ReadAgainstAssimp: both readers in turn on the same bytes in one
//     benchmark (bench/baseline/compare.h): new_ns and baseline_ns per read,
//     speedup = assimp / ours.
//   - BM_PeakMemory: the most heap bytes each holds at once while it reads
//     (the global allocation functions are replaced to count them), its
//     result included: ours_MB, assimp_MB and memory_ratio = ours / assimp.
// With VELMORA_BENCH_SMOKE set (the tests' smoke run) the file is 64 kB.
#include <assimp/cimport.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/baseline/compare.h"
#include "host/ximport/bvh.h"
#include "tests/host/xfile/peak_memory.h"

namespace {

namespace xi = velmora::ximport;

const bool kSmoke = std::getenv("VELMORA_BENCH_SMOKE") != nullptr;

constexpr int kJoints = 60;
constexpr int kChains = 5;

std::string MakeFile(std::size_t bytes) {
    std::string s =
        "HIERARCHY\nROOT Hips\n{\n\tOFFSET 0.0000 91.2500 0.0000\n"
        "\tCHANNELS 6 Xposition Yposition Zposition Zrotation Xrotation Yrotation\n";
    const int perChain = (kJoints - 1) / kChains;
    int made = 1;
    char line[160];
    for (int c = 0; c < kChains; ++c) {
        const int length = c + 1 == kChains ? kJoints - made : perChain;
        for (int j = 0; j < length; ++j, ++made) {
            const std::string tabs(static_cast<std::size_t>(j + 1), '\t');
            std::snprintf(line, sizeof line, "%sJOINT Chain%d_%d\n%s{\n%s\tOFFSET %.4f %.4f %.4f\n", tabs.c_str(), c, j,
                          tabs.c_str(), tabs.c_str(), 1.5 * (c - 2), 9.75 - j * 0.25, 0.125 * j);
            s += line;
            s += tabs + "\tCHANNELS 3 Zrotation Xrotation Yrotation\n";
        }
        const std::string end(static_cast<std::size_t>(length + 1), '\t');
        s += end + "End Site\n" + end + "{\n" + end + "\tOFFSET 0.0000 5.0000 0.0000\n" + end + "}\n";
        for (int j = length; j > 0; --j) s += std::string(static_cast<std::size_t>(j), '\t') + "}\n";
    }
    s += "}\nMOTION\n";
    const std::size_t hierarchy = s.size();
    constexpr int kValues = 6 + (kJoints - 1) * 3;
    // About 8.4 bytes a value: the frames the size asks for.
    const std::size_t frames = static_cast<std::size_t>(static_cast<double>(bytes - hierarchy) / (kValues * 8.4)) + 1;
    s += "Frames: " + std::to_string(frames) + "\nFrame Time: 0.008333\n";
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / 120.0;
        for (int v = 0; v < kValues; ++v) {
            const double value = v < 3 ? 10.0 * std::sin(t + v) + (v == 1 ? 91.25 : 0.0)
                                       : 60.0 * std::sin(1.3 * t + 0.7 * v) + 20.0 * std::cos(3.1 * t * (v % 7 + 1));
            std::snprintf(line, sizeof line, v ? " %.4f" : "%.4f", value);
            s += line;
        }
        s += '\n';
    }
    return s;
}

const std::string& File() {
    static const std::string text = MakeFile(kSmoke ? 64u << 10 : 10u << 20);
    return text;
}

void ReadOurs() {
    const velmora::Result<xi::Character> read = xi::ReadBvh(File(), "bench.bvh");
    if (!read) {
        std::fprintf(stderr, "%s\n", read.error.c_str());
        std::abort();
    }
    benchmark::DoNotOptimize(read.value.animations.data());
}

void ReadAssimp() {
    const std::string& text = File();
    const aiScene* scene = aiImportFileFromMemory(text.data(), static_cast<unsigned>(text.size()), 0, "bvh");
    if (!scene || scene->mNumAnimations != 1) {
        std::fprintf(stderr, "assimp: %s\n", aiGetErrorString());
        std::abort();
    }
    benchmark::DoNotOptimize(scene);
    aiReleaseImport(scene);
}

void BM_ReadAgainstAssimp(benchmark::State& state) {
    File();  // made before anything is timed
    bench_compare::RunSideBySide(state, 1, 1, ReadOurs, ReadAssimp);
    state.counters["file_MB"] = benchmark::Counter(static_cast<double>(File().size()) / (1 << 20));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * File().size()));
}
BENCHMARK(BM_ReadAgainstAssimp)->Unit(benchmark::kMillisecond)->Iterations(kSmoke ? 1 : 5);

void BM_PeakMemory(benchmark::State& state) {
    std::size_t ours = 0, assimp = 0;
    for (auto _ : state) {
        ours = peak_memory::PeakDuring(ReadOurs);
        assimp = peak_memory::PeakDuring(ReadAssimp);
    }
    constexpr double kMB = 1 << 20;
    state.counters["file_MB"] = benchmark::Counter(static_cast<double>(File().size()) / kMB);
    state.counters["ours_MB"] = benchmark::Counter(static_cast<double>(ours) / kMB);
    state.counters["assimp_MB"] = benchmark::Counter(static_cast<double>(assimp) / kMB);
    state.counters["memory_ratio"] = benchmark::Counter(static_cast<double>(ours) / static_cast<double>(assimp));
}
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
