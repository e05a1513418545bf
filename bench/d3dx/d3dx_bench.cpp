// Cost of the per-bone blending primitives: one decomposition per
// contribution, one slerp per merge, one composition per bone. Slerp and
// decomposition run side by side with the previous double-precision versions
// (counters new_ns, baseline_ns per call and speedup).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "bench/baseline/compare.h"
#include "bench/baseline/pose_reference.h"
#include "host/d3dx/d3dx.h"

namespace {

// Parallel arrays: matrices[i] is composed from scales[i], rotations[i] and translations[i], so
// the composition and decomposition benchmarks work on the same poses.
struct Inputs {
    std::vector<D3DXQUATERNION> rotations;
    std::vector<D3DXVECTOR3> scales, translations;
    std::vector<D3DXMATRIX> matrices;
    std::vector<float> factors;

    explicit Inputs(int n) {
        // The fixed seed gives each run of the same build the same inputs.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            D3DXQUATERNION q(u(rng), u(rng), u(rng), u(rng));
            D3DXQuaternionNormalize(&q, &q);
            // Scales lie between 0.5 and 2.5, so no matrix is mirrored or flat. Decompositions
            // stay on their common path, and the inverse exists, with a determinant of at least
            // about 0.125.
            const D3DXVECTOR3 s(1.5f + u(rng), 1.5f + u(rng), 1.5f + u(rng));
            const D3DXVECTOR3 t(10 * u(rng), 10 * u(rng), 10 * u(rng));
            D3DXMATRIX m;
            D3DXMatrixTransformation(&m, nullptr, nullptr, &s, nullptr, &q, &t);
            rotations.push_back(q);
            scales.push_back(s);
            translations.push_back(t);
            matrices.push_back(m);
            factors.push_back(0.5f + 0.5f * u(rng));
        }
    }
};

constexpr int kCount = 1024;
// Built on the first call and shared afterwards. The benchmarks call it before their timed loops,
// so the construction is not measured.
const Inputs& inputs() {
    static const Inputs in(kCount);
    return in;
}

// Random pairs (any angle) at factors spread over [0, 1].
void BM_Slerp(benchmark::State& state) {
    const Inputs& in = inputs();
    // Each side has its own index. Both advance 256 per block, so in each iteration they process
    // the same elements, and four iterations cover all 1024.
    int i = 0, j = 0;
    bench_compare::RunSideBySide(
        state, 1, 256,
        [&] {
            D3DXQUATERNION r;
            // The last rotation pairs with the first, so the index wraps instead of reading past
            // the end.
            D3DXQuaternionSlerp(&r, &in.rotations[i], &in.rotations[(i + 1) % kCount], in.factors[i]);
            benchmark::DoNotOptimize(r);
            i = (i + 1) % kCount;
        },
        [&] {
            D3DXQUATERNION r;
            pose_reference::Slerp(&r, &in.rotations[j], &in.rotations[(j + 1) % kCount], in.factors[j]);
            benchmark::DoNotOptimize(r);
            j = (j + 1) % kCount;
        });
}
BENCHMARK(BM_Slerp);

// Has no baseline to run against, so it uses the ordinary benchmark loop and reports time per
// call.
void BM_Transformation(benchmark::State& state) {
    const Inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        D3DXMATRIX m;
        D3DXMatrixTransformation(&m, nullptr, nullptr, &in.scales[i], nullptr, &in.rotations[i], &in.translations[i]);
        benchmark::DoNotOptimize(m);
        i = (i + 1) % kCount;
    }
}
BENCHMARK(BM_Transformation);

// Scale * rotation * translation matrices, the blender's common case; with
// the rotation, and with scale and translation only (the blender's call).
void DecomposeSideBySide(benchmark::State& state, bool withRotation) {
    const Inputs& in = inputs();
    int i = 0, j = 0;
    // Outlives both lambdas because rotation may point to it. Without rotation nothing writes q,
    // but it still passes through DoNotOptimize, so the steps differ only in the decomposition
    // itself.
    D3DXQUATERNION q;
    D3DXQUATERNION* rotation = withRotation ? &q : nullptr;
    bench_compare::RunSideBySide(
        state, 1, 256,
        [&] {
            D3DXVECTOR3 s, t;
            benchmark::DoNotOptimize(D3DXMatrixDecompose(&s, rotation, &t, &in.matrices[i]));
            benchmark::DoNotOptimize(q);
            i = (i + 1) % kCount;
        },
        [&] {
            D3DXVECTOR3 s, t;
            benchmark::DoNotOptimize(pose_reference::Decompose(&s, rotation, &t, &in.matrices[j]));
            benchmark::DoNotOptimize(q);
            j = (j + 1) % kCount;
        });
}
void BM_Decompose(benchmark::State& state) { DecomposeSideBySide(state, true); }
BENCHMARK(BM_Decompose);
// The baseline builds its orthonormal frame even here and skips only the quaternion, so the
// speedup includes any work the new version saves by leaving the frame out.
void BM_DecomposeScaleTranslation(benchmark::State& state) { DecomposeSideBySide(state, false); }
BENCHMARK(BM_DecomposeScaleTranslation);

// Passes null for the determinant, so only the inverse itself is requested.
void BM_Inverse(benchmark::State& state) {
    const Inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        D3DXMATRIX m;
        benchmark::DoNotOptimize(D3DXMatrixInverse(&m, nullptr, &in.matrices[i]));
        i = (i + 1) % kCount;
    }
}
BENCHMARK(BM_Inverse);

}  // namespace
