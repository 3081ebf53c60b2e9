// Core layers at the batch-1 streaming shapes of the networks (one spectral frame per call).
//
// Run: nerva_layers_bench --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/layers/conv2d.h"
#include "libs/nerva/layers/gru.h"
#include "libs/nerva/layers/linear.h"

namespace {

using zav::bench::bench_arenas;
using zav::bench::random_tensor;

using nerva::Arenas;
using nerva::Tensor;
using nerva::layers::conv2d::Conv2d;
using nerva::layers::conv2d::Conv2dConfig;

// Row width of the weight is in_channels / groups x kernel height x kernel width. Depthwise 2 x 3
// with 64 groups gives 64 / 64 x 6 = 6; pointwise 64 gives 64.
void bench_conv(benchmark::State& state, Conv2dConfig config, nerva::Dims input_shape) {
    const size_t per_row = config.in_channels / config.groups * config.kernel[0] * config.kernel[1];
    Tensor weight = random_tensor({config.out_channels, per_row});
    Tensor bias = random_tensor({config.out_channels});
    const Conv2d conv = std::move(Conv2d::create(config, {weight.borrow(), bias.borrow()})).value();
    Arenas arenas = bench_arenas();
    const Tensor input = random_tensor(input_shape);
    // The output's data goes to DoNotOptimize, so the forward call cannot be dropped.
    for (auto _ : state) benchmark::DoNotOptimize(conv.forward(input, arenas).data());
}

// One step of a single-layer GRU with input size equal to hidden size. Both weights are hidden x
// 3·hidden, so h256 gives 256 x 768, and one bias tensor fills both bias slots.
void bench_gru_step(benchmark::State& state, size_t hidden) {
    Tensor w_ih = random_tensor({hidden, 3 * hidden});
    Tensor w_hh = random_tensor({hidden, 3 * hidden});
    Tensor b = random_tensor({3 * hidden});
    nerva::layers::gru::GruParams params;
    // Only the first layer is set, matching the default single-layer config.
    params.layers[0] =
        nerva::layers::gru::GruLayerParams{w_ih.borrow(), w_hh.borrow(), b.borrow(), b.borrow()};
    const auto gru =
        std::move(nerva::layers::gru::Gru::create(
                      {.input_size = hidden, .hidden_size = hidden, .batch_first = true}, std::move(params)))
            .value();
    Arenas arenas = bench_arenas();
    const Tensor input = random_tensor({1, 1, hidden});
    Tensor state_tensor = nerva::zeros({1, 1, hidden});
    for (auto _ : state) {
        // The state is moved in and the returned state kept, so each iteration continues from the
        // previous step, as in streaming.
        nerva::layers::gru::GruOutput out = gru.forward(input, std::move(state_tensor), arenas);
        state_tensor = std::move(out.state);
        benchmark::DoNotOptimize(out.output.data());
    }
}

// The weight is in x out; the config names only the output size.
void bench_linear(benchmark::State& state, size_t in, size_t out) {
    Tensor w = random_tensor({in, out});
    Tensor b = random_tensor({out});
    const auto linear =
        std::move(nerva::layers::linear::Linear::create({.output_size = out}, {w.borrow(), b.borrow()}))
            .value();
    Arenas arenas = bench_arenas();
    const Tensor input = random_tensor({1, 1, in});
    for (auto _ : state) benchmark::DoNotOptimize(linear.forward(input, arenas).data());
}

}  // namespace

// A 1 x 3 kernel over one frame takes the shifted-product path; the same kernel dilated by 2 (same work,
// same output width) takes the im2col path: the pair compares the two.
BENCHMARK_CAPTURE(bench_conv, row3_shifted_64ch_32bins,
                  Conv2dConfig{.in_channels = 64, .out_channels = 64, .kernel = {1, 3}, .padding = {0, 1}},
                  nerva::Dims{64, 1, 32});
// Dilation 2 widens the kernel span to 5, and padding 2 keeps the output at 32 bins: 32 + 4 - 5 +
// 1 = 32.
BENCHMARK_CAPTURE(
    bench_conv, row3_dilated_im2col_64ch_32bins,
    Conv2dConfig{
        .in_channels = 64, .out_channels = 64, .kernel = {1, 3}, .padding = {0, 2}, .dilation = {1, 2}},
    nerva::Dims{64, 1, 32});
// Stride 2 over frequency halves the width: (64 + 2 - 3) / 2 + 1 = 32 bins. The 2-frame kernel
// over 2 frames yields one output frame.
BENCHMARK_CAPTURE(
    bench_conv, k2x3_stride2_im2col_64ch_64bins,
    Conv2dConfig{
        .in_channels = 64, .out_channels = 64, .kernel = {2, 3}, .stride = {1, 2}, .padding = {0, 1}},
    nerva::Dims{1, 64, 2, 64});
// groups equal to channels makes this depthwise: each output channel reads one input channel.
BENCHMARK_CAPTURE(
    bench_conv, depthwise_k2x3_64ch_32bins,
    Conv2dConfig{.in_channels = 64, .out_channels = 64, .kernel = {2, 3}, .padding = {0, 1}, .groups = 64},
    nerva::Dims{1, 64, 2, 32});
BENCHMARK_CAPTURE(bench_conv, pointwise_64ch_32bins,
                  Conv2dConfig{.in_channels = 64, .out_channels = 64, .kernel = {1, 1}},
                  nerva::Dims{1, 64, 1, 32});
// Hidden sizes 256 and 96, matching the 1 x 256 x 768 and 1 x 96 x 288 GRU-step shapes in
// gemm_bench.
BENCHMARK_CAPTURE(bench_gru_step, h256, 256);
BENCHMARK_CAPTURE(bench_gru_step, h96, 96);
BENCHMARK_CAPTURE(bench_linear, 256_to_768, 256, 768);

BENCHMARK_MAIN();
