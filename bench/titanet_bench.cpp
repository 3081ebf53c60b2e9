// The speaker embedding network (its fixed full size: 80 mel bands, 1024 and 3072 channels) on 3 s of
// 16 kHz speech framed by a 512-point FFT with a 160-sample hop: 300 frames of 257 bins per embedding.
// The pointwise convolutions (about 95 % of the multiply-adds) run through the GEMM; the figure to read
// is the CPU time per embedding against the 3 s of audio, and its multiply-add rate against the GEMM's
// own rate on the network's largest pointwise shape (1024 x 1024 weights times 1024 x 300 features),
// measured in the same run.
//
// Run: titanet_bench --benchmark_min_time=2 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/testing/random_records.h"
#include "libs/nerva/custom_layers/titanet/titanet.h"
#include "libs/nerva/gemm.h"

namespace {

constexpr size_t kBins = 257;
constexpr size_t kFrames = 300;
constexpr double kAudioSeconds = 3.0;

// Multiply-adds of one embedding of kFrames frames: the five blocks' pointwise, depthwise and residual
// convolutions, the squeeze-excite linears, the pooling convolutions and the projection.
double multiply_adds() {
    const double t = kFrames;
    double macs = 80.0 * kBins * t;             // mel filterbank
    macs += 80 * 3 * t + 80.0 * 1024 * t;       // block 1
    for (const double k : {7.0, 11.0, 15.0}) {  // blocks 2-4: three sub-blocks and a residual
        macs += 3 * (1024 * k * t + 1024.0 * 1024 * t) + 1024.0 * 1024 * t;
    }
    macs += 1024 * t + 1024.0 * 3072 * t;                     // block 5
    macs += 2 * (3 * 1024.0 * 1024 / 8 + 3072.0 * 3072 / 8);  // squeeze-excite (once per block)
    macs += 3072.0 * 128 * t + 128.0 * 3072 * t;              // attention convolutions
    macs += 6144.0 * 192;                                     // projection
    return macs;
}

void BM_TitaNetEmbedding3s(benchmark::State& state) {
    nerva::custom_layers::testing::RecordStore store(3);
    const auto params = nerva::custom_layers::testing::random_titanet_params(store, kBins);
    auto net = std::move(nerva::custom_layers::titanet::TitaNet::create(params, kBins)).value();
    nerva::Tensor planes = nerva::zeros({2, kBins, kFrames});
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (float& v : planes.flat()) v = normal(rng);
    auto arenas = std::move(nerva::Arenas::create(1 << 16, 32 << 20, 32 << 20)).value();
    for (auto _ : state) {
        const nerva::Tensor e = net.forward(planes, arenas);
        benchmark::DoNotOptimize(e.data());
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kAudioSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["GMAC_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * multiply_adds() / 1e9, benchmark::Counter::kIsRate);
    state.counters["stack_peak_MiB"] = static_cast<double>(arenas.stack().peak()) / (1 << 20);
    state.counters["heap_peak_MiB"] = static_cast<double>(arenas.heap().peak()) / (1 << 20);
}

void BM_PointwiseGemm1024(benchmark::State& state) {
    const std::size_t n = 1024;
    std::vector<float> w(n * n, 0.01f);
    std::vector<float> x(n * kFrames, 0.5f);
    std::vector<float> y(n * kFrames);
    const auto frames = static_cast<std::ptrdiff_t>(kFrames);
    for (auto _ : state) {
        nerva::gemm({w.data(), n, n, static_cast<std::ptrdiff_t>(n), 1}, {x.data(), n, kFrames, frames, 1},
                    {y.data(), n, kFrames, frames, 1});
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["GMAC_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(n * n * kFrames) / 1e9,
        benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_TitaNetEmbedding3s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointwiseGemm1024)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
