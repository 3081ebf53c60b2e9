// The GRU step of the deep-filter network (256 hidden, input 256) as the hop sees it: five layer-steps
// one after the other, 7.5 MiB of float32 weights in all, more than L2 holds, so every step streams its
// weights from L3. Each benchmark cycles through five layers and reports the bytes its weights occupy
// as bytes_per_second:
//
//   BM_WeightStream      the read-bandwidth limit: a sum with 256-bit loads over the same weights
//   BM_GemmStep          the peer: a step's two products through `gemm` on input x 3H weights
//   BM_PackedStep/p/k    the fused packed step; p = 0 float32, 1 bfloat16; k = the RowKernel
//   BM_PackedLinear/p    a single-row packed linear of the same bytes (256 -> 1536, bias fused)
//
// Run: recurrent_bench --benchmark_min_time=0.5 --benchmark_repetitions=5
// --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <array>
#include <optional>
#include <random>
#include <vector>

#include "libs/nerva/gemm.h"
#include "libs/nerva/packed/packed_rows.h"

namespace {

namespace packed = nerva::packed;

constexpr size_t kHidden = 256;
constexpr size_t kLayers = 5;

std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.1f, 0.1f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Weights of five layers as the model stores them (input x 3H, H x 3H).
struct Layers {
    std::array<std::vector<float>, kLayers> w_ih, w_hh, b_ih, b_hh;
    Layers() {
        for (size_t l = 0; l < kLayers; ++l) {
            const auto s = static_cast<uint32_t>(4 * l);
            w_ih[l] = random_values(kHidden * 3 * kHidden, s);
            w_hh[l] = random_values(kHidden * 3 * kHidden, s + 1);
            b_ih[l] = random_values(3 * kHidden, s + 2);
            b_hh[l] = random_values(3 * kHidden, s + 3);
        }
    }
    static nerva::ConstMatrix matrix(const std::vector<float>& w) {
        return {w.data(), kHidden, 3 * kHidden, static_cast<std::ptrdiff_t>(3 * kHidden), 1};
    }
};

// Bytes of float32 weights one layer-step reads.
constexpr double kStepBytesF32 = 2.0 * kHidden * 3 * kHidden * sizeof(float);

void set_bytes(benchmark::State& state, double bytes_per_step) {
    state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * bytes_per_step));
}

// Sum of n floats (n a multiple of 64) with 256-bit loads into eight independent sums, so that only the
// loads limit it.
__attribute__((target("avx2"))) float stream_sum(const float* p, size_t n) {
    __m256 sum[8];
    for (__m256& v : sum) v = _mm256_setzero_ps();
    for (size_t i = 0; i < n; i += 64) {
        for (size_t k = 0; k < 8; ++k) sum[k] = _mm256_add_ps(sum[k], _mm256_loadu_ps(p + i + 8 * k));
    }
    for (size_t k = 1; k < 8; ++k) sum[0] = _mm256_add_ps(sum[0], sum[k]);
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, sum[0]);
    return lanes[0] + lanes[7];
}

void BM_WeightStream(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx2")) {
        state.SkipWithError("needs AVX2");
        return;
    }
    const Layers layers;
    size_t l = 0;
    for (auto _ : state) {
        float sum = stream_sum(layers.w_ih[l].data(), layers.w_ih[l].size());
        sum += stream_sum(layers.w_hh[l].data(), layers.w_hh[l].size());
        benchmark::DoNotOptimize(sum);
        l = (l + 1) % kLayers;
    }
    set_bytes(state, kStepBytesF32);
}

void BM_GemmStep(benchmark::State& state) {
    const Layers layers;
    std::vector<float> x = random_values(kHidden, 9), h = random_values(kHidden, 10);
    std::vector<float> gi(3 * kHidden), gh(3 * kHidden);
    size_t l = 0;
    for (auto _ : state) {
        nerva::gemm({x.data(), 1, kHidden, static_cast<std::ptrdiff_t>(kHidden), 1},
                    Layers::matrix(layers.w_ih[l]),
                    {gi.data(), 1, 3 * kHidden, static_cast<std::ptrdiff_t>(3 * kHidden), 1});
        nerva::gemm({h.data(), 1, kHidden, static_cast<std::ptrdiff_t>(kHidden), 1},
                    Layers::matrix(layers.w_hh[l]),
                    {gh.data(), 1, 3 * kHidden, static_cast<std::ptrdiff_t>(3 * kHidden), 1});
        benchmark::DoNotOptimize(gi.data());
        benchmark::DoNotOptimize(gh.data());
        l = (l + 1) % kLayers;
    }
    set_bytes(state, kStepBytesF32);
}

packed::WeightPrecision precision_of(const benchmark::State& state) {
    return state.range(0) == 1 ? packed::WeightPrecision::Bfloat16 : packed::WeightPrecision::Float32;
}

double bytes_of(packed::WeightPrecision precision) {
    return precision == packed::WeightPrecision::Bfloat16 ? kStepBytesF32 / 2 : kStepBytesF32;
}

void BM_PackedStep(benchmark::State& state) {
    const packed::WeightPrecision precision = precision_of(state);
    const auto kernel = static_cast<packed::RowKernel>(state.range(1));
    if (!packed::row_kernel_supported(kernel, precision)) {
        state.SkipWithError("kernel not supported here");
        return;
    }
    const Layers layers;
    std::vector<packed::PackedGruLayer> packed_layers;
    for (size_t l = 0; l < kLayers; ++l) {
        packed_layers.push_back(packed::PackedGruLayer::pack(Layers::matrix(layers.w_ih[l]),
                                                             Layers::matrix(layers.w_hh[l]), layers.b_ih[l],
                                                             layers.b_hh[l], precision));
    }
    std::vector<float> x = random_values(kHidden, 9), h = random_values(kHidden, 10), h_new(kHidden);
    size_t l = 0;
    for (auto _ : state) {
        const size_t next = (l + 1) % kLayers;
        packed_layers[l].step(x, h, h_new, kernel);
        benchmark::DoNotOptimize(h_new.data());
        l = next;
    }
    set_bytes(state, bytes_of(precision));
}

void BM_PackedLinear(benchmark::State& state) {
    const packed::WeightPrecision precision = precision_of(state);
    // 2H x 3H: the bytes of one GRU layer-step, as one matrix.
    std::vector<packed::PackedMatrix> matrices;
    for (size_t l = 0; l < kLayers; ++l) {
        const std::vector<float> w = random_values(2 * kHidden * 3 * kHidden, static_cast<uint32_t>(l));
        const std::vector<float> b = random_values(3 * kHidden, 50);
        matrices.push_back(packed::PackedMatrix::pack(
            {w.data(), 2 * kHidden, 3 * kHidden, static_cast<std::ptrdiff_t>(3 * kHidden), 1}, b, precision));
    }
    const std::vector<float> x = random_values(2 * kHidden, 9);
    std::vector<float> y(3 * kHidden);
    const packed::RowKernel kernel = packed::default_row_kernel(precision);
    size_t l = 0;
    for (auto _ : state) {
        matrices[l].multiply(x, y, kernel);
        benchmark::DoNotOptimize(y.data());
        l = (l + 1) % kLayers;
    }
    set_bytes(state, bytes_of(precision));
}

BENCHMARK(BM_WeightStream);
BENCHMARK(BM_GemmStep);
BENCHMARK(BM_PackedStep)->ArgsProduct({{0, 1}, {0, 1, 2, 3}});
BENCHMARK(BM_PackedLinear)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
