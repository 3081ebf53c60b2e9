// GEMM at the batch-1 streaming shapes of the networks: the engine's kernels against OpenBLAS, with the
// single-core AVX2/FMA peak measured in the same run as the yardstick.
//
// Run: gemm_bench --benchmark_min_time=0.2 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <random>
#include <string>
#include <vector>

#include "libs/nerva/gemm.h"

#if ZAV_BENCH_OPENBLAS
#include <cblas.h>
#endif

namespace {

// One benchmark shape: `count` independent products of m x k by k x n per iteration (a grouped linear
// layer runs one small product per group).
struct Shape {
    const char* name;
    size_t m, k, n;
    size_t count;
};

constexpr Shape kShapes[] = {
    {"gru_step_1x256x768", 1, 256, 768, 1},
    {"gru_step_1x96x288", 1, 96, 288, 1},
    {"grouped_linear_1x32x32_x8", 1, 32, 32, 8},
    {"grouped_linear_1x64x64_x8", 1, 64, 64, 8},
    {"im2col_conv_64x192x32", 64, 192, 32, 1},
    {"pointwise_conv_64x64x32", 64, 64, 32, 1},
    {"depthwise_conv_1x6x32_x64", 1, 6, 32, 64},
    {"square_256", 256, 256, 256, 1},
    // Fixed cost of one call.
    {"tiny_1x1x1", 1, 1, 1, 1},
    {"tiny_1x4x32", 1, 4, 32, 1},
};

std::vector<float> random_values(size_t n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Row-major operands for every product of a shape.
struct Operands {
    std::vector<float> a, b, c;
    explicit Operands(const Shape& s)
        : a(random_values(s.m * s.k * s.count)),
          b(random_values(s.k * s.n * s.count)),
          c(s.m * s.n * s.count) {}
};

void set_flops(benchmark::State& state, const Shape& s) {
    const double flops = 2.0 * static_cast<double>(s.m * s.k * s.n * s.count);
    state.counters["GFLOPS"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
}

void bench_engine(benchmark::State& state, const Shape& s, nerva::GemmKernel kernel) {
    Operands o(s);
    const auto k = static_cast<std::ptrdiff_t>(s.k);
    const auto n = static_cast<std::ptrdiff_t>(s.n);
    for (auto _ : state) {
        for (size_t g = 0; g < s.count; ++g) {
            nerva::gemm_with(kernel, {o.a.data() + g * s.m * s.k, s.m, s.k, k, 1},
                             {o.b.data() + g * s.k * s.n, s.k, s.n, n, 1},
                             {o.c.data() + g * s.m * s.n, s.m, s.n, n, 1});
        }
        benchmark::ClobberMemory();
    }
    set_flops(state, s);
}

#if ZAV_BENCH_OPENBLAS
void bench_openblas(benchmark::State& state, const Shape& s) {
    Operands o(s);
    const int m = static_cast<int>(s.m);
    const int k = static_cast<int>(s.k);
    const int n = static_cast<int>(s.n);
    for (auto _ : state) {
        for (size_t g = 0; g < s.count; ++g) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, o.a.data() + g * s.m * s.k,
                        k, o.b.data() + g * s.k * s.n, n, 0.0f, o.c.data() + g * s.m * s.n, n);
        }
        benchmark::ClobberMemory();
    }
    set_flops(state, s);
}
#endif

// Independent FMA chains (more than latency x ports) keep both FMA ports busy: the single-core peak of
// one vector width. Each round is 12 FMAs.
[[gnu::target("avx2,fma")]] float fma_chains_avx2(int64_t rounds) {
    __m256 acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm256_set1_ps(static_cast<float>(i));
    const __m256 x = _mm256_set1_ps(0.999999f);
    const __m256 y = _mm256_set1_ps(1e-7f);
    for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) acc[i] = _mm256_fmadd_ps(acc[i], x, y);
    }
    for (int i = 1; i < 12; ++i) acc[0] = _mm256_add_ps(acc[0], acc[i]);
    return _mm256_cvtss_f32(acc[0]);
}

[[gnu::target("avx512f")]] float fma_chains_avx512(int64_t rounds) {
    __m512 acc[12];
    for (int i = 0; i < 12; ++i) acc[i] = _mm512_set1_ps(static_cast<float>(i));
    const __m512 x = _mm512_set1_ps(0.999999f);
    const __m512 y = _mm512_set1_ps(1e-7f);
    for (int64_t r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
        for (int i = 0; i < 12; ++i) acc[i] = _mm512_fmadd_ps(acc[i], x, y);
    }
    for (int i = 1; i < 12; ++i) acc[0] = _mm512_add_ps(acc[0], acc[i]);
    return _mm512_cvtss_f32(acc[0]);
}

void bench_peak(benchmark::State& state, float (*chains)(int64_t), int lanes) {
    constexpr int64_t kRounds = 1 << 16;
    for (auto _ : state) {
        // Opaque to the compiler, so the call is not hoisted out of the timing loop.
        int64_t rounds = kRounds;
        benchmark::DoNotOptimize(rounds);
        benchmark::DoNotOptimize(chains(rounds));
    }
    const double flops = 12.0 * 2.0 * lanes * kRounds;
    state.counters["GFLOPS"] = benchmark::Counter(flops * static_cast<double>(state.iterations()) / 1e9,
                                                  benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
#if ZAV_BENCH_OPENBLAS
    // Single-threaded, like the engine: the streaming shapes run on the audio thread.
    openblas_set_num_threads(1);
#endif
    if (nerva::gemm_kernel_supported(nerva::GemmKernel::Avx2Fma)) {
        benchmark::RegisterBenchmark("peak/avx2_fma", bench_peak, fma_chains_avx2, 8);
    }
    if (nerva::gemm_kernel_supported(nerva::GemmKernel::Avx512F)) {
        benchmark::RegisterBenchmark("peak/avx512f", bench_peak, fma_chains_avx512, 16);
    }
    for (const Shape& s : kShapes) {
        const std::string shape = s.name;
        benchmark::RegisterBenchmark((shape + "/reference").c_str(), bench_engine, s,
                                     nerva::GemmKernel::Reference);
        benchmark::RegisterBenchmark((shape + "/sse2").c_str(), bench_engine, s, nerva::GemmKernel::Sse2);
        if (nerva::gemm_kernel_supported(nerva::GemmKernel::Avx2Fma)) {
            benchmark::RegisterBenchmark((shape + "/avx2_fma").c_str(), bench_engine, s,
                                         nerva::GemmKernel::Avx2Fma);
        }
        if (nerva::gemm_kernel_supported(nerva::GemmKernel::Avx512F)) {
            benchmark::RegisterBenchmark((shape + "/avx512f").c_str(), bench_engine, s,
                                         nerva::GemmKernel::Avx512F);
        }
#if ZAV_BENCH_OPENBLAS
        benchmark::RegisterBenchmark((shape + "/openblas").c_str(), bench_openblas, s);
#endif
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
