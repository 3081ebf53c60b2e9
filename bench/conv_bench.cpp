// The convolutions of one deep-filter hop at their streaming shapes (one frame, 64 channels), each
// against the arithmetic limit measured in the same run: a warm 64 x 64 x 512 GEMM, the fastest this
// engine multiplies. `of_limit` is the convolution's multiply-add rate over that limit (1.0 would be a
// convolution as fast as a large warm matrix product).
//
// Run: conv_bench --benchmark_min_time=0.2 --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>

#include "bench/bench_support.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/layers/conv2d.h"

namespace {

using zav::bench::bench_arenas;
using zav::bench::random_tensor;

using nerva::Arenas;
using nerva::Tensor;
using nerva::layers::conv2d::Conv2d;
using nerva::layers::conv2d::Conv2dConfig;

constexpr size_t kChannels = 64;

double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Multiply-adds per second of a warm 64 x 64 x 512 product, measured once per run.
double limit_macs_per_second() {
    static const double rate = [] {
        const size_t m = kChannels, k = kChannels, n = 512;
        const Tensor a = random_tensor({m, k});
        const Tensor b = random_tensor({k, n});
        const Tensor c = nerva::zeros({m, n});
        const auto run = [&] {
            nerva::gemm({a.data(), m, k, static_cast<std::ptrdiff_t>(k), 1},
                        {b.data(), k, n, static_cast<std::ptrdiff_t>(n), 1},
                        {c.data(), m, n, static_cast<std::ptrdiff_t>(n), 1});
        };
        for (int i = 0; i < 100; ++i) run();
        // Best of several batches of thread CPU time (the benchmarks below report CPU time too): the
        // limit, not an average disturbed by other processes on the shared core.
        double best = 0.0;
        for (int batch = 0; batch < 20; ++batch) {
            const double t0 = thread_seconds();
            for (int i = 0; i < 200; ++i) run();
            best = std::max(best, 200.0 * static_cast<double>(m * k * n) / (thread_seconds() - t0));
        }
        return best;
    }();
    return rate;
}

void bench_conv(benchmark::State& state, Conv2dConfig config, nerva::Dims input_shape) {
    const size_t per_row = config.in_channels / config.groups * config.kernel[0] * config.kernel[1];
    Tensor weight = random_tensor({config.out_channels, per_row});
    Tensor bias = random_tensor({config.out_channels});
    const Conv2d conv = std::move(Conv2d::create(config, {weight.borrow(), bias.borrow()})).value();
    Arenas arenas = bench_arenas();
    const Tensor input = random_tensor(input_shape);
    size_t macs = 0;
    for (auto _ : state) {
        const Tensor out = conv.forward(input, arenas);
        macs = out.numel() * per_row;
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["GMAC/s"] =
        benchmark::Counter(static_cast<double>(macs) * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["of_limit"] = benchmark::Counter(static_cast<double>(macs) / limit_macs_per_second(),
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

// 1 x 1, 64 -> out channels over one frame of `bins` bins (the pointwise stages and skip convolutions).
void BM_Pointwise(benchmark::State& state) {
    const auto out = static_cast<size_t>(state.range(0));
    const auto bins = static_cast<size_t>(state.range(1));
    bench_conv(state,
               {.in_channels = kChannels,
                .out_channels = out,
                .kernel = {1, 1},
                .activation = nerva::Activation::ReLU},
               {1, kChannels, 1, bins});
}
BENCHMARK(BM_Pointwise)->ArgsProduct({{10, 64, 128}, {8, 16, 32, 48, 96}});

// Depthwise 1 x 3 over a frame already padded by one bin on each side, at frequency stride 1 and 2.
void BM_Depthwise1x3(benchmark::State& state) {
    const auto stride = static_cast<size_t>(state.range(0));
    const auto bins = static_cast<size_t>(state.range(1));
    bench_conv(state,
               {.in_channels = kChannels,
                .out_channels = kChannels,
                .kernel = {1, 3},
                .stride = {1, stride},
                .groups = kChannels},
               {1, kChannels, 1, bins + 2});
}
BENCHMARK(BM_Depthwise1x3)->ArgsProduct({{1, 2}, {8, 16, 32, 96}});

// The input convolutions: 3 x 3 over three frames, 1 -> 64 channels on the ERB bands and 2 -> 64 in two
// groups on the deep-filtered bins (padded by one bin on each side).
void BM_InputConv(benchmark::State& state) {
    const auto in = static_cast<size_t>(state.range(0));
    const auto bins = static_cast<size_t>(state.range(1));
    bench_conv(state, {.in_channels = in, .out_channels = kChannels, .kernel = {3, 3}, .groups = in},
               {1, in, 3, bins + 2});
}
BENCHMARK(BM_InputConv)->Args({1, 32})->Args({2, 96});

// The ERB decoder's output: 1 x 3, 64 -> 1 over the padded ERB bands.
void BM_OutputConv(benchmark::State& state) {
    bench_conv(state, {.in_channels = kChannels, .out_channels = 1, .kernel = {1, 3}}, {1, kChannels, 1, 34});
}
BENCHMARK(BM_OutputConv);

}  // namespace

BENCHMARK_MAIN();
