// Our X file reader against assimp's ReadFile (no post-processing) on the
// same files, in one process. Prints MB/s of file bytes for both and their
// ratio, and for every file the "payload" rate: the document's size in text
// form per second, which compares the forms of one document fairly.
//
// Files: the shared third-party files (when present), the sample character,
// and a large generated scene (a 90k-vertex skinned mesh and long motions)
// in text, binary and both compressed forms.
//
// Also: reading cost as references grow (N frames referred to by GUID from N
// animations; N materials referred to by name from one mesh). The
// summary gives the time per reference at each N and its ratio to the
// smallest N: about 1 while reading stays linear.
#include <benchmark/benchmark.h>

#include <assimp/DefaultLogger.hpp>
#include <assimp/Importer.hpp>
#include <assimp/scene.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "examples/sample/sample.h"
#include "host/xfile/xfile.h"

using namespace velmora;
using namespace velmora::xfile;

namespace {

// Gathers files into one shared list, times both readers on each entry, then joins the measured
// times back to the list to print two tables. PrepareFiles fills the list first, then main
// registers the benchmarks with pointers to its entries, so nothing may be added after
// registration. Results come back by benchmark name: Collector stores seconds under it, and the
// summary rebuilds the same strings to look them up. A name changed at registration must therefore
// change in the summary too.
struct BenchFile {
    std::string label;
    std::string path;
    std::size_t bytes = 0;
    std::size_t payload = 0;  // size of the same document written as text
};

// The list lives until the program ends, which the pointers held by the registered benchmarks
// depend on. Growing it may move its entries and leave those pointers dangling.
std::vector<BenchFile>& Files() {
    static std::vector<BenchFile> files;
    return files;
}

// Starts from the sample walk, hangs a 300 by 300 skinned grid on its first frame and replaces the
// keys of its first animation set. The walk must therefore have at least one frame and one set.
Document BigScene() {
    Document d = sample::MakeWalk();
    Mesh m;
    m.name = "BigGrid";
    constexpr int kN = 300;
    for (int y = 0; y < kN; ++y)
        for (int x = 0; x < kN; ++x) {
            float fx = x * 0.01f, fy = y * 0.01f;
            m.positions.push_back({fx, fy, 0.05f * std::sin(fx * 7.0f) * std::cos(fy * 5.0f)});
            m.texCoords.push_back({fx, 1.0f - fy});
        }
    for (int y = 0; y + 1 < kN; ++y)
        for (int x = 0; x + 1 < kN; ++x) {
            // Vertices were added row by row, so the one to the right is v + 1 and the one in the
            // next row v + kN. The cell at x 0, y 0 gives the triangles 0, 1, 300 and 1, 301, 300.
            auto v = static_cast<std::uint32_t>(y * kN + x);
            m.faces.Add({v, v + 1, v + kN});
            m.faces.Add({v + 1, v + kN + 1, v + kN});
        }
    Normals& n = m.normals.emplace();
    for (std::size_t i = 0; i < m.positions.size(); ++i) n.normals.push_back({0.1f, -0.2f, 0.97467943f});
    // There is one normal per position, in the same order, so the position indices serve for the
    // normals as well.
    n.faces = m.faces;
    std::vector<std::string> bones = sample::FrameNames();
    for (std::size_t b = 1; b < bones.size(); ++b) {
        SkinWeights s;
        s.boneName = bones[b];
        // The vertices are dealt out in turn to the bones after the first name, so no vertex is
        // taken twice and a weight of 1 is its full share. With four such bones, bone 1 takes 1,
        // 5, 9 and bone 2 takes 2, 6, 10.
        for (std::size_t v = b; v < m.positions.size(); v += bones.size() - 1) {
            s.vertexIndices.push_back(static_cast<std::uint32_t>(v));
            s.weights.push_back(1.0f);
        }
        s.offset._42 = -0.5f;
        m.skinWeights.push_back(std::move(s));
    }
    // Set after the loop, because it stores the number of bones that were added.
    m.skinHeader = SkinMeshHeader{1, 3, static_cast<std::uint16_t>(m.skinWeights.size())};
    // The list holds one material index per face, all 0 for the single grey material.
    m.materialList = MaterialList{std::vector<std::uint32_t>(m.faces.size(), 0),
                                  {Material{"Grey", {0.5f, 0.5f, 0.5f, 1}, 8, {}, {}, ""}},
                                  {}};
    d.frames[0].meshes.push_back(std::move(m));
    // Long motion: every bone keyed at every 1/25 s for 2 minutes.
    for (Animation& a : d.animationSets[0].animations) {
        std::vector<RotationKey> rot;
        std::vector<VectorKey> pos, scale;
        // Keys are 192 ticks and 0.04 s apart, so 4800 ticks make a second. The last key, 2999,
        // falls at tick 575808, or 119.96 s.
        for (std::uint32_t k = 0; k < 3000; ++k) {
            float t = k * 0.04f;
            rot.push_back({k * 192, D3DXQUATERNION(0.1f * std::sin(t), 0.05f * std::cos(t), 0.0f, 0.99f)});
            pos.push_back({k * 192, {0.0f, 0.1f + 0.01f * std::sin(t), 0.0f}});
            scale.push_back({k * 192, {1.0f, 1.0f, 1.0f}});
        }
        a.rotationKeys = std::move(rot);
        a.positionKeys = std::move(pos);
        a.scaleKeys = std::move(scale);
    }
    return d;
}

std::size_t TextSize(const Document& d) {
    std::string text;
    WriteMemory(d, {Format::Text, 32, true}, text);
    return text.size();
}

// The size is taken from disk and file_size throws when the path does not exist, so the file must
// be written before this call.
void AddFile(const std::string& label, const std::string& path, std::size_t payload) {
    BenchFile f{label, path, static_cast<std::size_t>(std::filesystem::file_size(path)), payload};
    Files().push_back(f);
}

void PrepareFiles(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string shared = std::string(VELMORA_SOURCE_DIR) + "/../shared/xfiles/";
    for (const char* name : {"anim_test.x", "fromtruespace_bin32.x", "test.x", "test_cube_binary.x",
                             "test_cube_compressed.x", "kwxport_test_cubewithvcolors.x"}) {
        // This untimed read decides whether the file takes part and also supplies the document for
        // its payload size. A file that cannot be read gets no benchmark and no row.
        ReadResult r = ReadFile(shared + name);
        if (r) AddFile(name, shared + name, TextSize(r.value.document));
    }
    AddFile("sample character.x", std::string(VELMORA_SOURCE_DIR) + "/examples/sample/character.x",
            TextSize(sample::MakeCharacter()));
    Document big = BigScene();
    // Measured once and shared by the four forms, so their payload rates differ only by reading
    // time.
    std::size_t payload = TextSize(big);
    for (Format f : {Format::Text, Format::Binary, Format::TextZip, Format::BinaryZip}) {
        std::string path = dir + "/big_" + std::string(FormatName(f)) + ".x";
        WriteFile(big, path, {f, 32, true});
        AddFile("big " + std::string(FormatName(f)), path, payload);
    }
}

void BM_Ours(benchmark::State& state, const BenchFile* f) {
    for (auto _ : state) {
        // The result is local to the loop body, so freeing the document is part of the measured
        // time, as destroying the importer is in BM_Assimp.
        ReadResult r = ReadFile(f->path);
        if (!r) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r.value.document.frames.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->bytes));
}

void BM_Assimp(benchmark::State& state, const BenchFile* f) {
    for (auto _ : state) {
        // The importer owns the scene and frees it when destroyed. A new one per iteration keeps
        // scenes from carrying over.
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(f->path, 0);
        if (!scene) state.SkipWithError(importer.GetErrorString());
        benchmark::DoNotOptimize(scene);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f->bytes));
}

// The number fills the first and last groups, so different numbers give different GUIDs: 10 gives
// <0000000a-0000-4000-8000-00000000000a>. The text is 38 characters long, which fits the buffer
// with its NUL.
std::string GuidText(int i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "<%08x-0000-4000-8000-%012x>", i, i);
    return buf;
}

// A text file with `n` references of the given kind.
std::string ReferencesFile(bool guids, int n) {
    std::string text = "xof 0303txt 0032\n";
    if (guids) {
        for (int i = 0; i < n; ++i) text += "Frame F" + std::to_string(i) + " { " + GuidText(i) + " }\n";
        text += "AnimationSet S {\n";
        for (int i = 0; i < n; ++i)
            text += "Animation { { " + GuidText(i) + " } AnimationKey { 2; 1; 0; 3; 0;0;0;;; } }\n";
        text += "}\n";
    } else {
        for (int i = 0; i < n; ++i) text += "Material M" + std::to_string(i) + " { 1;1;1;1;; 1; 0;0;0;; 0;0;0;; }\n";
        text += "Mesh { 3; 0;0;0;, 1;0;0;, 0;1;0;; 1; 3;0,1,2;; MeshMaterialList { " + std::to_string(n) + "; 1; 0;\n";
        // Names are listed in the reverse of their definition order: for n = 3, M2, M1, M0. A
        // reference thus does not simply match the next material defined.
        for (int i = 0; i < n; ++i) text += "{M" + std::to_string(n - 1 - i) + "}\n";
        text += "} }\n";
    }
    return text;
}

// Each count is four times the one before, so reading that grew with the square of N would show
// ratios near 1, 4 and 16.
constexpr int kReferenceCounts[] = {2500, 10000, 40000};

void BM_References(benchmark::State& state, bool guids) {
    // Built once before the loop, so making the text is not timed.
    const std::string text = ReferencesFile(guids, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        ReadResult r = ReadMemory(text, "references.x");
        if (!r) state.SkipWithError(r.error.c_str());
        benchmark::DoNotOptimize(r.value.document.frames.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Keeps the seconds per iteration of every run for the summary.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
        // Without this call the usual console table would not be printed.
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    Assimp::DefaultLogger::kill();
    PrepareFiles(std::filesystem::temp_directory_path().string() + "/velmora_xfile_bench");
    // Must iterate by reference, since the address of f is kept until the benchmarks run.
    for (const BenchFile& f : Files()) {
        benchmark::RegisterBenchmark(("ours/" + f.label).c_str(), BM_Ours, &f)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("assimp/" + f.label).c_str(), BM_Assimp, &f)->Unit(benchmark::kMillisecond);
    }
    for (bool guids : {true, false}) {
        auto* b = benchmark::RegisterBenchmark(guids ? "references/frame GUIDs" : "references/material", BM_References,
                                               guids);
        // Each Arg adds "/N" to the benchmark's name, as in "references/material/2500", which the
        // summary relies on.
        for (int n : kReferenceCounts) b->Arg(n);
        b->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\n%-32s %10s %12s %12s %8s %14s\n", "file", "bytes", "ours MB/s", "assimp MB/s", "ratio",
                "payload MB/s");
    for (const BenchFile& f : Files()) {
        auto ours = collector.seconds.find("ours/" + f.label);
        auto theirs = collector.seconds.find("assimp/" + f.label);
        // A benchmark that was filtered out or failed has no entry. Without our time the row is
        // dropped; without assimp's, its speed and the ratio print as 0.
        if (ours == collector.seconds.end()) continue;
        // For example, 50,000,000 bytes in 0.25 s is 50 / 0.25 = 200 MB/s.
        double mbOurs = f.bytes / 1e6 / ours->second;
        double mbTheirs = theirs != collector.seconds.end() ? f.bytes / 1e6 / theirs->second : 0.0;
        std::printf("%-32s %10zu %12.1f %12.1f %8.2f %14.1f\n", f.label.c_str(), f.bytes, mbOurs, mbTheirs,
                    mbTheirs > 0 ? mbOurs / mbTheirs : 0.0, f.payload / 1e6 / ours->second);
    }
    std::printf("\n%-24s %10s %16s %10s\n", "references", "N", "us per reference", "ratio");
    for (const char* kind : {"references/frame GUIDs", "references/material"}) {
        double first = 0;
        for (int n : kReferenceCounts) {
            auto it = collector.seconds.find(std::string(kind) + "/" + std::to_string(n));
            if (it == collector.seconds.end()) continue;
            // For example, 0.01 s for 2500 references is 4 us each.
            const double per = it->second / n * 1e6;
            // The base is the smallest N that has a result, so the ratio still works when a filter
            // leaves some out.
            if (first == 0) first = per;
            // Adding 11 skips "references/", leaving only the kind.
            std::printf("%-24s %10d %16.3f %10.2f\n", kind + 11, n, per, per / first);
        }
    }
    benchmark::Shutdown();
    return 0;
}
