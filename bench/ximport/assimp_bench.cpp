// The contained FBX and COLLADA import (ReadWithAssimp: the scene read by
// the reader program, sent back, checked and converted) against assimp's own
// read of the same bytes in this process, side by side in one run: the goal
// is at most 1.5 times assimp's time (`ratio`, new / assimp).
//
// Warm: the reader already serving, as for every file but the first of a
// process. Cold: the first file, the reader started for it (the time to
// end the previous one is left out).
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/baseline/compare.h"
#include "host/ximport/assimp.h"

namespace {

namespace xi = velmora::ximport;

std::string Fixture(const char* name) {
    const std::string path = std::string(VELMORA_SOURCE_DIR "/tests/host/ximport/data/") + name + ".gz";
    gzFile in = gzopen(path.c_str(), "rb");
    std::string bytes;
    if (!in) return bytes;
    char buffer[1 << 16];
    for (int n; (n = gzread(in, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<std::size_t>(n));
    gzclose(in);
    return bytes;
}

// A long clip as a text FBX: a chain of `joints` joints, each turning about
// its three axes, `frames` keys at 25 a second (60 s of motion capture by
// default), to show the fixed cost of a process spread over a real clip.
std::string LongClip(int joints, int frames) {
    std::string o =
        "; FBX 7.4.0 project file\nFBXHeaderExtension:  {\n\tFBXHeaderVersion: 1003\n\tFBXVersion: 7400\n}\n";
    o += "GlobalSettings:  {\n\tVersion: 1000\n\tProperties70:  {\n\t\tP: \"TimeMode\", \"enum\", \"\", "
         "\"\",10\n\t}\n}\n";
    o += "Objects:  {\n";
    auto id = [](int kind, int joint, int axis) { return std::to_string(1000000 + kind * 100000 + joint * 10 + axis); };
    for (int j = 0; j < joints; ++j)
        o += "\tModel: " + id(0, j, 0) + ", \"Model::Joint" + std::to_string(j) +
             "\", \"LimbNode\" {\n\t\tProperties70:  {\n\t\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", "
             "\"A\",0,10,0\n"
             "\t\t}\n\t}\n";
    o += "\tAnimationStack: 900, \"AnimStack::Capture\", \"\" {\n\t}\n\tAnimationLayer: 901, \"AnimLayer::Base\", \"\" "
         "{\n\t}\n";
    std::string times, connections = "\tC: \"OO\",901,900\n";
    for (int f = 0; f < frames; ++f) times += (f ? "," : "") + std::to_string(46186158000LL * f / 25);
    for (int j = 0; j < joints; ++j) {
        o += "\tAnimationCurveNode: " + id(1, j, 0) + ", \"AnimCurveNode::R\", \"\" {\n\t}\n";
        connections += "\tC: \"OO\"," + id(0, j, 0) + "," + (j ? id(0, j - 1, 0) : std::string("0")) + "\n";
        connections += "\tC: \"OO\"," + id(1, j, 0) + ",901\n\tC: \"OP\"," + id(1, j, 0) + "," + id(0, j, 0) +
                       ", \"Lcl Rotation\"\n";
        for (int axis = 0; axis < 3; ++axis) {
            std::string values;
            for (int f = 0; f < frames; ++f) {
                char v[32];
                std::snprintf(v, sizeof v, "%s%.4f", f ? "," : "", 30 * std::sin(0.05 * f + j + axis));
                values += v;
            }
            o += "\tAnimationCurve: " + id(2, j, axis) + ", \"AnimCurve::\", \"\" {\n\t\tKeyVer: 4008\n\t\tKeyTime: *" +
                 std::to_string(frames) + " {\n\t\t\ta: " + times + "\n\t\t}\n\t\tKeyValueFloat: *" +
                 std::to_string(frames) + " {\n\t\t\ta: " + values +
                 "\n\t\t}\n\t\tKeyAttrFlags: *1 {\n\t\t\ta: 24836\n\t\t}\n\t\tKeyAttrDataFloat: *4 {\n\t\t\ta: "
                 "0,0,0,0\n\t\t}\n\t\tKeyAttrRefCount: *1 {\n\t\t\ta: " +
                 std::to_string(frames) + "\n\t\t}\n\t}\n";
            connections += "\tC: \"OP\"," + id(2, j, axis) + "," + id(1, j, 0) + ", \"d|" + "XYZ"[axis] + "\"\n";
        }
    }
    o += "}\nConnections:  {\n" + connections + "}\n";
    return o;
}

struct Clip {
    const char* file;
    xi::FileKind kind;
    const char* hint;
};
constexpr Clip kClips[] = {{"sample_metres_yup.fbx", xi::FileKind::FbxBinary, "fbx"},
                           {"sample_centimetres_zup.fbx", xi::FileKind::FbxBinary, "fbx"},
                           {"sample_zup.dae", xi::FileKind::Collada, "dae"},
                           {"a long clip (text FBX, 30 joints, 60 s)", xi::FileKind::FbxText, "fbx"}};

std::string ClipBytes(const Clip& clip, int index) {
    // A short clip under the smoke run, which only checks that it runs.
    const bool smoke = std::getenv("VELMORA_BENCH_SMOKE") != nullptr;
    return index == 3 ? LongClip(30, smoke ? 25 : 1500) : Fixture(clip.file);
}

bool Contained(const std::string& bytes, const Clip& clip) {
    const velmora::Result<xi::Character> read = xi::ReadWithAssimp(bytes, clip.file, clip.kind);
    benchmark::DoNotOptimize(read.value.animations.data());
    return read.ok();
}

bool InProcess(const std::string& bytes, const Clip& clip) {
    const aiScene* scene =
        aiImportFileFromMemory(bytes.data(), static_cast<unsigned>(bytes.size()), aiProcess_Triangulate, clip.hint);
    benchmark::DoNotOptimize(scene);
    aiReleaseImport(scene);
    return scene != nullptr;
}

void BM_ContainedReadAgainstAssimp(benchmark::State& state) {
    const Clip& clip = kClips[state.range(0)];
    const std::string bytes = ClipBytes(clip, static_cast<int>(state.range(0)));
    if (bytes.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    state.SetLabel(std::string(clip.file) + ", " + std::to_string(bytes.size() / 1024) + " KiB, warm");
    // The reader started and serving, its memory files made, before the
    // first timed read.
    bool ok = Contained(bytes, clip) && Contained(bytes, clip);
    bench_compare::RunSideBySide(
        state, 1, 1, [&] { ok = Contained(bytes, clip) && ok; }, [&] { ok = InProcess(bytes, clip) && ok; });
    if (!ok) state.SkipWithError("a read failed");
    if (state.counters.count("speedup") && state.counters["speedup"] > 0)
        state.counters["ratio"] = benchmark::Counter(1.0 / state.counters["speedup"]);
}
BENCHMARK(BM_ContainedReadAgainstAssimp)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first file of a process: each contained read starts the reader (the
// one before ended outside the timing), then assimp reads the same bytes.
void BM_ColdContainedReadAgainstAssimp(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const Clip& clip = kClips[state.range(0)];
    const std::string bytes = ClipBytes(clip, static_cast<int>(state.range(0)));
    if (bytes.empty()) {
        state.SkipWithError("fixture missing");
        return;
    }
    state.SetLabel(std::string(clip.file) + ", " + std::to_string(bytes.size() / 1024) + " KiB, cold");
    bool ok = true;
    double contained = 0, inProcess = 0;
    for (auto _ : state) {
        state.PauseTiming();
        xi::StopAssimpReader();
        state.ResumeTiming();
        const auto t0 = Clock::now();
        ok = Contained(bytes, clip) && ok;
        const auto t1 = Clock::now();
        ok = InProcess(bytes, clip) && ok;
        const auto t2 = Clock::now();
        contained += std::chrono::duration<double>(t1 - t0).count();
        inProcess += std::chrono::duration<double>(t2 - t1).count();
    }
    xi::StopAssimpReader();
    if (!ok) state.SkipWithError("a read failed");
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && contained > 0) {
        state.counters["new_ns"] = benchmark::Counter(contained * 1e9 / n);
        state.counters["baseline_ns"] = benchmark::Counter(inProcess * 1e9 / n);
        state.counters["ratio"] = benchmark::Counter(contained / inProcess);
    }
}
BENCHMARK(BM_ColdContainedReadAgainstAssimp)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
