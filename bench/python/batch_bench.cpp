// Batch baking on dask.distributed: `python3 -m velmora.bake` on 200
// generated captures (20 joints, 20 s at 120 frames a second, each baked at
// 120 frames a second with its mirror), on a local cluster of 1, 4 and 8
// worker processes, in turn in every iteration so that all three see the
// same machine load.
//
// The time of a run is the batch's own as the command reports it: from the
// moment its workers are up and have loaded the module to the last result
// written. The cluster's start-up is reported beside it (startup_s), and the
// whole process's wall time gives the process_ ratios.
//
// Counters: batch_s_N (seconds of N workers), speedup_4 and speedup_8 (the
// batch time of 1 worker over that of 4 and 8; the goals are 3.4 and 6),
// process_speedup_4 and process_speedup_8 (the same for the whole command),
// startup_s_8, busy_8 and stretch_8 (below). The manual time of an
// iteration is the sum of its three batch times.
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_command.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_run::Quoted;
using bench_run::Run;

// A walk on a humanoid of 20 joints, varied by `seed`.
std::string Capture(int seed, int frames, double frameTime) {
    struct Joint {
        const char* name;
        int parent;
        double x, y, z;
    };
    static const Joint kJoints[] = {
        {"Hips", -1, 0, 0, 0},          {"Spine", 0, 0, 10, 0},          {"Neck", 1, 0, 40, 0},
        {"Head", 2, 0, 10, 0},          {"LeftShoulder", 1, 4, 36, 0},   {"LeftArm", 4, 10, 0, 0},
        {"LeftForeArm", 5, 25, 0, 0},   {"LeftHand", 6, 22, 0, 0},       {"RightShoulder", 1, -4, 36, 0},
        {"RightArm", 8, -10, 0, 0},     {"RightForeArm", 9, -25, 0, 0},  {"RightHand", 10, -22, 0, 0},
        {"LeftUpLeg", 0, 9, -5, 0},     {"LeftLeg", 12, 0, -42, 0},      {"LeftFoot", 13, 0, -40, 0},
        {"LeftToeBase", 14, 0, -5, 12}, {"RightUpLeg", 0, -9, -5, 0},    {"RightLeg", 16, 0, -42, 0},
        {"RightFoot", 17, 0, -40, 0},   {"RightToeBase", 18, 0, -5, 12},
    };
    const int n = static_cast<int>(std::size(kJoints));
    std::ostringstream out;
    out << "HIERARCHY\n";
    std::vector<int> open;
    for (int i = 0; i < n; ++i) {
        while (!open.empty() && open.back() != kJoints[i].parent) {
            out << "}\n";
            open.pop_back();
        }
        out << (i == 0 ? "ROOT " : "JOINT ") << kJoints[i].name << "\n{\nOFFSET " << kJoints[i].x << ' ' << kJoints[i].y
            << ' ' << kJoints[i].z << "\n"
            << (i == 0 ? "CHANNELS 6 Xposition Yposition Zposition Zrotation Yrotation Xrotation\n"
                       : "CHANNELS 3 Zrotation Yrotation Xrotation\n");
        open.push_back(i);
    }
    for (; !open.empty(); open.pop_back()) out << "}\n";
    out << "MOTION\nFrames: " << frames << "\nFrame Time: " << frameTime << "\n";
    const double stride = 0.8 + 0.05 * (seed % 9), speed = 80 + 7 * (seed % 11), turn = -30 + 6 * (seed % 13);
    char number[32];
    for (int f = 0; f < frames; ++f) {
        const double t = f * frameTime, phase = 2 * 3.14159265358979 * t / stride;
        std::string line;
        auto put = [&](double v) {
            std::snprintf(number, sizeof number, "%.4f ", v);
            line += number;
        };
        put(3 * std::sin(phase));
        put(90 + 2 * std::cos(2 * phase));
        put(speed * t);
        put(2 * std::sin(phase));
        put(turn * t);
        put(0);
        for (int i = 1; i < n; ++i) {
            put(4 * std::sin(phase + i));
            put(3 * std::cos(phase + 2 * i));
            put(25 * std::sin(phase + 0.3 * i));
        }
        line.back() = '\n';
        out << line;
    }
    return out.str();
}

struct Fixture {
    fs::path folder;
    std::string files;  // every capture, quoted, for the command line

    Fixture() {
        folder = fs::temp_directory_path() / ("velmora-batch-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder / "in");
        const bool smoke = std::getenv("VELMORA_BENCH_SMOKE") != nullptr;
        const int count = smoke ? 8 : 200, frames = smoke ? 120 : 2400;
        for (int i = 0; i < count; ++i) {
            const fs::path path = folder / "in" / ("capture" + std::to_string(i) + ".bvh");
            std::ofstream(path) << Capture(i, frames, 1.0 / 120);
            files += " " + Quoted(path);
        }
    }
    ~Fixture() {
        std::error_code error;
        fs::remove_all(folder, error);
    }
};

struct Figures {
    double batch = 0, tasks = 0, startup = 0, process = 0;
};

// One run of the command on `workers` local workers into a fresh folder.
Figures Bake(const Fixture& fixture, int workers) {
    const fs::path out = fixture.folder / ("out" + std::to_string(workers));
    fs::remove_all(out);
    const std::string command = "PYTHONPATH=" + Quoted(VELMORA_PYTHONPATH) + " " + Quoted(VELMORA_PYTHON) +
                                " -m velmora.bake" + fixture.files + " --out " + Quoted(out) + " --workers " +
                                std::to_string(workers) + " --fps 120 --mirror";
    const auto started = Clock::now();
    const std::string said = Run(command);
    Figures figures;
    figures.process = std::chrono::duration<double>(Clock::now() - started).count();
    // "baked 200, skipped 0, failed 0 (200 files, 4 workers, 1.234 s, 4.567 s in tasks; workers ready in 0.987 s)"
    static const std::regex kSummary(
        R"(failed 0 \(\d+ files, (\d+) workers, ([0-9.]+) s, ([0-9.]+) s in tasks; workers ready in ([0-9.]+) s\))");
    std::smatch match;
    if (!std::regex_search(said, match, kSummary) || std::stoi(match[1]) != workers)
        throw std::runtime_error("unexpected summary: " + said);
    figures.batch = std::stod(match[2]);
    figures.tasks = std::stod(match[3]);
    figures.startup = std::stod(match[4]);
    return figures;
}

void BM_BatchBakeWorkers(benchmark::State& state) {
    static Fixture fixture;
    const int kWorkers[] = {1, 4, 8};
    Figures total[3];
    for (auto _ : state) {
        double iteration = 0;
        for (int k = 0; k < 3; ++k) {
            const Figures f = Bake(fixture, kWorkers[k]);
            total[k].batch += f.batch;
            total[k].tasks += f.tasks;
            total[k].startup += f.startup;
            total[k].process += f.process;
            iteration += f.batch;
        }
        state.SetIterationTime(iteration);
    }
    const double runs = static_cast<double>(state.iterations());
    for (int k = 0; k < 3; ++k) state.counters["batch_s_" + std::to_string(kWorkers[k])] = total[k].batch / runs;
    state.counters["speedup_4"] = total[0].batch / total[1].batch;
    state.counters["speedup_8"] = total[0].batch / total[2].batch;
    state.counters["process_speedup_4"] = total[0].process / total[1].process;
    state.counters["process_speedup_8"] = total[0].process / total[2].process;
    state.counters["startup_s_8"] = total[2].startup / runs;
    // Where 8 workers lose against 8 times one: busy_8, the share of the
    // workers' time spent in tasks (the rest is the scheduler's and idle),
    // and stretch_8, how much longer a task took than with one worker (the
    // machine's other load, memory and disk shared). speedup_8 is about
    // 8 x busy_8 / stretch_8.
    state.counters["busy_8"] = total[2].tasks / (8 * total[2].batch);
    state.counters["stretch_8"] = total[2].tasks / total[0].tasks;
}
BENCHMARK(BM_BatchBakeWorkers)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
