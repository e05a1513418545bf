// Runs a new code path and its baseline side by side in one benchmark: each
// iteration times a block of steps of the new path, then the same number of
// steps of the baseline, so both see the same machine load. Reports
// new_ns and baseline_ns (per item) and speedup = baseline / new.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>

namespace bench_compare {

template <class NewStep, class BaselineStep>
void RunSideBySide(benchmark::State& state, int itemsPerStep, int stepsPerBlock, NewStep&& newStep,
                   BaselineStep&& baselineStep) {
    using Clock = std::chrono::steady_clock;
    double newSeconds = 0.0, baselineSeconds = 0.0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int s = 0; s < stepsPerBlock; ++s) newStep();
        const auto t1 = Clock::now();
        for (int s = 0; s < stepsPerBlock; ++s) baselineStep();
        const auto t2 = Clock::now();
        newSeconds += std::chrono::duration<double>(t1 - t0).count();
        baselineSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    const double items = static_cast<double>(state.iterations()) * stepsPerBlock * itemsPerStep;
    if (items <= 0.0 || newSeconds <= 0.0) return;
    state.counters["new_ns"] = benchmark::Counter(newSeconds * 1e9 / items);
    state.counters["baseline_ns"] = benchmark::Counter(baselineSeconds * 1e9 / items);
    state.counters["speedup"] = benchmark::Counter(baselineSeconds / newSeconds);
}

}  // namespace bench_compare
