// The fast enhancer at a realistic 16 kHz size, one hop per iteration, with the 16 kHz deep-filter network
// of dfn_bench as the peer measured in the same run.
//
// Configuration (why): a 512-point FFT with a 256-sample hop (32 ms window, 16 ms hop) is the framing
// streaming 16 kHz enhancers of this kind are trained with; the first convolution narrows the 256
// processed bins by 4 to 64 positions, so that the per-position GRUs of the RNN-former stay cheap; 48
// channels, two encoder and decoder layers, three RNN-former blocks of 48 channels at 24 frequency
// positions, three filter taps and one frame of lookahead make a network of 139 k parameters (about 7 M
// multiply-adds per hop), the small-footprint end of real-time enhancers.
//
// Run: fast_enhancer_bench --benchmark_min_time=0.5 --benchmark_repetitions=5
//      --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <optional>
#include <random>

#include "bench/bench_support.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/dfn/deep_filter_net.h"
#include "libs/nerva/custom_layers/fast_enhancer/fast_enhancer.h"
#include "libs/nerva/custom_layers/testing/random_records.h"

namespace {

using zav::bench::bench_arenas;

namespace zm = zav::zavmodel;
using nerva::Arenas;
using nerva::Tensor;

constexpr double kFastHopSeconds = 256.0 / 16000.0;
constexpr double kDfnHopSeconds = 160.0 / 16000.0;

zm::FastEnhancerConfig fast16k_config() {
    zm::FastEnhancerConfig c;
    c.fft_size = 512;
    c.channels = 48;
    c.first_kernel_f = 8;
    c.freq_factor = 4;
    c.dec_kernel_f = 3;
    c.dec_layers = 2;
    c.enc_kernel_f = 3;
    c.lookahead = 1;
    c.enc_layers = 2;
    c.lookahead_layers = 1;
    c.taps = 3;
    c.rnn_blocks = 3;
    c.rnn_channels = 48;
    c.rnn_freq = 24;
    c.ffn_freq_hidden = 96;
    c.activation = zm::Activation::Silu;
    return c;
}

Tensor random_window(size_t bins, size_t frames) {
    Tensor t = nerva::zeros({1, 2, bins, frames});
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (float& v : t.flat()) v = normal(rng);
    return t;
}

void report(benchmark::State& state, const Arenas& arenas, double hop_seconds) {
    // CPU time per hop over the hop's duration.
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * hop_seconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["stack_peak_KiB"] = static_cast<double>(arenas.stack().peak()) / 1024.0;
    state.counters["heap_peak_KiB"] = static_cast<double>(arenas.heap().peak()) / 1024.0;
}

void BM_FastEnhancerHop16k(benchmark::State& state) {
    const zm::FastEnhancerConfig config = fast16k_config();
    nerva::custom_layers::testing::RecordStore store(7);
    const zm::FastEnhancerParams params =
        nerva::custom_layers::testing::random_fast_enhancer_params(store, config);
    auto net = std::move(nerva::custom_layers::fast_enhancer::FastEnhancer::create(config, params)).value();
    const Tensor window = random_window(config.fft_size / 2 + 1, config.taps);
    Arenas arenas = bench_arenas();
    for (auto _ : state) {
        const Tensor out = net.forward(window, arenas);
        benchmark::DoNotOptimize(out.data());
    }
    report(state, arenas, kFastHopSeconds);
}

void BM_DeepFilterHop16k(benchmark::State& state) {
    const zm::DeepFilterNetConfig config = nerva::custom_layers::testing::dfn16k_config();
    nerva::custom_layers::testing::RecordStore store(7);
    const zm::DeepFilterNetParams params = nerva::custom_layers::testing::random_dfn_params(store, config);
    auto net = std::move(nerva::custom_layers::dfn::DeepFilterNet::create(config, params)).value();
    const Tensor window = random_window(config.fft_size / 2 + 1, config.df_order);
    Arenas arenas = bench_arenas();
    for (auto _ : state) {
        const auto out = net.forward(window, nullptr, arenas);
        benchmark::DoNotOptimize(out.spectrum.data());
    }
    report(state, arenas, kDfnHopSeconds);
}

}  // namespace

BENCHMARK(BM_FastEnhancerHop16k);
BENCHMARK(BM_DeepFilterHop16k);

BENCHMARK_MAIN();
