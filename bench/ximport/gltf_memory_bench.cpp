// Peak memory of reading a large glTF file of many short clips: 10 000
// animations of 12 joints turning over 20 keys, every channel with accessors
// of its own (65 MB as .glb, 78 MB as .gltf with its buffer in a data: URI;
// the shape of the 68 MB file that took 1.3 GB to check when tinygltf read
// it). Counted by replacing the global allocation functions
// (tests/host/xfile/peak_memory.h): the most bytes held at once during
//   - BM_ReadCharacter: xi::ReadCharacter of the file (its bytes, the
//     reader's model, its buffers and the character);
//   - BM_ImportFile: the import channel's ImportFile into a group, what
//     `velmora bank check` and `bank add` do with each motion file.
// Counters: file_MB, peak_MB and peak_per_file_byte (the bound is 4 and a
// fixed amount). These are measurements: one iteration each. Under
// VELMORA_BENCH_SMOKE the file has 100 animations.
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "host/ximport/formats.h"
#include "host/ximport/import_channel.h"
#include "tests/host/xfile/peak_memory.h"
#include "tests/host/ximport/gltf_builder.h"

namespace {

namespace fs = std::filesystem;
namespace xi = velmora::ximport;

// The file, written once per form and removed at exit.
const std::string& File(bool binary) {
    struct Files {
        fs::path dir = fs::temp_directory_path() / ("velmora-gltf-memory-bench-" + std::to_string(getpid()));
        std::string glb, gltf;
        Files() { fs::create_directories(dir); }
        ~Files() { fs::remove_all(dir); }
    };
    static Files files;
    std::string& path = binary ? files.glb : files.gltf;
    if (path.empty()) {
        const int animations = std::getenv("VELMORA_BENCH_SMOKE") ? 100 : 10000;
        path = (files.dir / (binary ? "clips.glb" : "clips.gltf")).string();
        velmora::gltf_test::WriteBytes(path, velmora::gltf_test::ManyAnimations(animations, 12, 20, binary));
    }
    return path;
}

void Report(benchmark::State& state, const std::string& path, std::size_t peak) {
    const double size = static_cast<double>(fs::file_size(path));
    state.counters["file_MB"] = size / 1e6;
    state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
    state.counters["peak_per_file_byte"] = static_cast<double>(peak) / size;
}

void BM_ReadCharacter(benchmark::State& state) {
    const std::string& path = File(state.range(0) != 0);
    std::size_t peak = 0;
    for (auto _ : state) {
        velmora::Result<xi::Character> read;
        peak = peak_memory::PeakDuring([&] { read = xi::ReadCharacter(path); });
        if (!read) state.SkipWithError(read.error.c_str());
        benchmark::DoNotOptimize(read.value.animations.size());
    }
    Report(state, path, peak);
}
BENCHMARK(BM_ReadCharacter)->ArgName("glb")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ImportFile(benchmark::State& state) {
    const std::string& path = File(state.range(0) != 0);
    EngineInterface engine;
    engine.SetMessageSink([](MessageLevel, const std::string&) {});
    auto* importer = static_cast<Zyn_XFileImportChannel*>(engine.CreateChannelOfType(dx8::kXFileImportType, 0, 0));
    std::size_t peak = 0;
    for (auto _ : state) {
        Orn_ChannelGroup group(&engine);
        int imported = 0;
        peak = peak_memory::PeakDuring([&] { imported = importer->ImportFile(path.c_str(), &group); });
        if (!imported) state.SkipWithError(importer->GetLastError());
    }
    engine.DestroyChannel(importer);
    Report(state, path, peak);
}
BENCHMARK(BM_ImportFile)->ArgName("glb")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
