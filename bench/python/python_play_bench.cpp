// velmora.play from Python against the tool's own play, in frames a second.
//
// Each iteration plays one timeline twice, each in a fresh process: once as
// `velmora play` (the baseline, into its cheapest output, the SVG plot of the
// instructions, so that it computes every pose and writes almost nothing),
// once from Python into arrays. The Python figure is the time of the
// velmora.play call as the script measures it (engine, plug-ins, scene and
// every frame, the arrays included), leaving out the interpreter's start and
// imports; python_process_fps counts the whole process too.
//
// Counters: cli_fps, python_fps, python_process_fps and ratio =
// python_fps / cli_fps (at least 0.9 is the goal).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "run_command.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench_run::Quoted;
using bench_run::Run;

struct Fixture {
    fs::path folder, scene, timeline, script;
    long frames = 0;

    Fixture() {
        folder = fs::temp_directory_path() / ("velmora-python-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        scene = folder / "sample.vsc";
        timeline = folder / "walk.timeline";
        script = folder / "play.py";
        const fs::path sample = fs::path(VELMORA_SOURCE_DIR) / "examples" / "sample";
        const std::string cli = Quoted(VELMORA_CLI);
        Run(cli + " bank new " + Quoted(scene) + " --reference " + Quoted(sample / "character.x") + " >/dev/null");
        Run(cli + " bank add " + Quoted(scene) + " " + Quoted(sample / "walk.x") + " " + Quoted(sample / "wave.x") +
            " >/dev/null");
        Run(cli + " bank mask " + Quoted(scene) + " upper --subtree Spine >/dev/null");
        Run(cli + " bank group " + Quoted(scene) + " walk --loop >/dev/null");
        Run(cli + " bank group " + Quoted(scene) + " wave upper --loop --priority 5 >/dev/null");
        std::ofstream(timeline) << "0 play walk\n2 fadein wave 500\n30 fadeout wave 500\n60 fadein wave 500\n";
        std::ofstream(script) << "import pathlib, sys, time\n"
                                 "import velmora\n"
                                 "frames = int(sys.argv[3])\n"
                                 "started = time.perf_counter()\n"
                                 "played = velmora.play(sys.argv[1], pathlib.Path(sys.argv[2]), frames=frames)\n"
                                 "elapsed = time.perf_counter() - started\n"
                                 "assert played.world.shape[0] == frames\n"
                                 "print(elapsed)\n";
        frames = std::getenv("VELMORA_BENCH_SMOKE") ? 50 : 10000;
    }
    ~Fixture() {
        std::error_code error;
        fs::remove_all(folder, error);
    }
};

void BM_PythonPlayAgainstTool(benchmark::State& state) {
    static Fixture fixture;
    const std::string frames = std::to_string(fixture.frames);
    const std::string cli = Quoted(VELMORA_CLI) + " play " + Quoted(fixture.scene) + " " + Quoted(fixture.timeline) +
                            " --frames " + frames + " --quiet --out " + Quoted(fixture.folder / "plot.svg");
    const std::string python = "PYTHONPATH=" + Quoted(VELMORA_PYTHONPATH) + " " + Quoted(VELMORA_PYTHON) + " " +
                               Quoted(fixture.script) + " " + Quoted(fixture.scene) + " " +
                               Quoted(fixture.timeline) + " " + frames;
    double cliSeconds = 0, pythonSeconds = 0, processSeconds = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        Run(cli);
        const auto t1 = Clock::now();
        const double inScript = std::stod(Run(python));
        const auto t2 = Clock::now();
        cliSeconds += std::chrono::duration<double>(t1 - t0).count();
        processSeconds += std::chrono::duration<double>(t2 - t1).count();
        pythonSeconds += inScript;
    }
    const double played = static_cast<double>(state.iterations()) * static_cast<double>(fixture.frames);
    state.counters["cli_fps"] = played / cliSeconds;
    state.counters["python_fps"] = played / pythonSeconds;
    state.counters["python_process_fps"] = played / processSeconds;
    state.counters["ratio"] = cliSeconds / pythonSeconds;
}
BENCHMARK(BM_PythonPlayAgainstTool)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
