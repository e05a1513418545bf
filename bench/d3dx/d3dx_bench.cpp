// Cost of the per-bone blending primitives: one decomposition per
// contribution, one slerp per merge, one composition per bone.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "host/d3dx/d3dx.h"

namespace {

struct Inputs {
    std::vector<D3DXQUATERNION> rotations;
    std::vector<D3DXVECTOR3> scales, translations;
    std::vector<D3DXMATRIX> matrices;

    explicit Inputs(int n) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            D3DXQUATERNION q(u(rng), u(rng), u(rng), u(rng));
            D3DXQuaternionNormalize(&q, &q);
            const D3DXVECTOR3 s(1.5f + u(rng), 1.5f + u(rng), 1.5f + u(rng));
            const D3DXVECTOR3 t(10 * u(rng), 10 * u(rng), 10 * u(rng));
            D3DXMATRIX m;
            D3DXMatrixTransformation(&m, nullptr, nullptr, &s, nullptr, &q, &t);
            rotations.push_back(q);
            scales.push_back(s);
            translations.push_back(t);
            matrices.push_back(m);
        }
    }
};

constexpr int kCount = 1024;
const Inputs& inputs() {
    static const Inputs in(kCount);
    return in;
}

void BM_Slerp(benchmark::State& state) {
    const Inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        D3DXQUATERNION r;
        D3DXQuaternionSlerp(&r, &in.rotations[i], &in.rotations[(i + 1) % kCount], 0.3f);
        benchmark::DoNotOptimize(r);
        i = (i + 1) % kCount;
    }
}
BENCHMARK(BM_Slerp);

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

void BM_Decompose(benchmark::State& state) {
    const Inputs& in = inputs();
    int i = 0;
    for (auto _ : state) {
        D3DXVECTOR3 s, t;
        D3DXQUATERNION q;
        benchmark::DoNotOptimize(D3DXMatrixDecompose(&s, &q, &t, &in.matrices[i]));
        benchmark::DoNotOptimize(q);
        i = (i + 1) % kCount;
    }
}
BENCHMARK(BM_Decompose);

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
