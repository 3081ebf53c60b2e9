// The deep-filter enhancement network at realistic sizes, one hop per iteration: the whole forward pass
// and each of its blocks, at 48 kHz (960-point FFT, 481 bins) and 16 kHz (320-point FFT, 161 bins).
// Both networks: 64 channels, 256 hidden, 32 ERB bands, 96 deep-filtered bins, order 5, 8 groups,
// separable convolutions, GRU layers 1/2/2, VAD head. Weights are random (timing does not depend on them).
//
// Run: dfn_bench --benchmark_min_time=0.5 --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>

#include "bench/bench_support.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/dfn/deep_filter_net.h"
#include "libs/nerva/custom_layers/dfn/dfn_record_params.h"
#include "libs/nerva/custom_layers/record_params.h"
#include "libs/nerva/custom_layers/testing/random_records.h"
#include "libs/nerva/tensor_ops.h"

namespace {

using zav::bench::bench_arenas;

namespace dfn = nerva::custom_layers::dfn;
namespace zm = zav::zavmodel;
using nerva::Arenas;
using nerva::Tensor;

// Hop durations of the two framings: 480 samples at 48 kHz and 160 at 16 kHz are both 10 ms.
constexpr double kHopSeconds = 0.010;

// Builds a fixed 1 x 2 x (fft_size / 2 + 1) x df_order input from seed 5, normal with standard
// deviation 3, so every run feeds the same numbers. At 48 kHz (960-point FFT, order 5) that is 1 x
// 2 x 481 x 5, or 4810 values.
Tensor random_window(const zm::DeepFilterNetConfig& config) {
    Tensor t = nerva::zeros({1, 2, config.fft_size / 2 + 1, config.df_order});
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    for (float& v : t.flat()) v = normal(rng);
    return t;
}

// Everything one benchmark needs: the records, the network and its separately built blocks.
struct Setup {
    zm::DeepFilterNetConfig config;
    // Declared before `params`, so it is already built when the constructor's initializer list
    // passes it to random_dfn_params; reordering these fields would hand that call an
    // unconstructed store. The seed 7 makes the random weights the same on every run.
    nerva::custom_layers::testing::RecordStore store{7};
    zm::DeepFilterNetParams params;
    // Optional so the network can be emplaced in the constructor body, after `config` and `params`
    // are filled.
    std::optional<dfn::DeepFilterNet> net;
    Tensor window;

    // Members initialize in declaration order: config, store, params. The network and window are
    // then built from them in the body.
    explicit Setup(const zm::DeepFilterNetConfig& c) : config(c), params(random_dfn_params(store, c)) {
        net.emplace(std::move(dfn::DeepFilterNet::create(config, params)).value());
        window = random_window(config);
    }
};

// The benchmark argument picks the framing: 48 selects the 48 kHz configuration, and any other
// value (16 as registered below) selects the 16 kHz one.
zm::DeepFilterNetConfig config_of(const benchmark::State& state) {
    return state.range(0) == 48 ? nerva::custom_layers::testing::dfn48k_config()
                                : nerva::custom_layers::testing::dfn16k_config();
}

// kIsRate divides the audio seconds by the measured time, and kInvert flips the result, giving
// measured time per second of audio. For example, 1000 hops are 10 s of audio; if they take 0.5 s
// the rate is 20 and the counter reports 0.05.
void add_realtime_factor(benchmark::State& state) {
    // Elapsed time over the audio time of the hops processed.
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kHopSeconds,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Runs the whole network on the same window each iteration, reusing one set of arenas.
void BM_DfnHop(benchmark::State& state) {
    Setup s(config_of(state));
    Arenas arenas = bench_arenas();
    for (auto _ : state) {
        const dfn::DeepFilterNetOutput out = s.net->forward(s.window, nullptr, arenas);
        benchmark::DoNotOptimize(out.spectrum.data());
    }
    add_realtime_factor(state);
    // Peaks are read after the loop, so they cover every iteration; bytes are divided by 1024 for
    // KiB.
    state.counters["stack_peak_KiB"] = static_cast<double>(arenas.stack().peak()) / 1024.0;
    state.counters["heap_peak_KiB"] = static_cast<double>(arenas.heap().peak()) / 1024.0;
}

// Times only feature extraction; the filterbank conversion and the frame layout are done before
// the loop, so they stay out of the timing.
void BM_Features(benchmark::State& state) {
    Setup s(config_of(state));
    Arenas arenas = bench_arenas();
    nerva::custom_layers::RecordConverter convert;
    const Tensor erb_fb = convert.tensor(s.params.erb_fb);
    const dfn::DfnFrameLayout layout = dfn::dfn_frame_layout(s.config).value();
    for (auto _ : state) {
        const dfn::DfnInputs in = dfn::dfn_inputs(s.window, layout, erb_fb, arenas);
        benchmark::DoNotOptimize(in.feat_spec.data());
    }
}

// The encoder's and decoders' inputs, computed once, and the blocks themselves.
struct Blocks {
    // Declared first so the static builders in the initializer list receive a fully built Setup;
    // `arenas` also precedes the optional fields that the constructor body fills with it.
    Setup setup;
    Arenas arenas = bench_arenas();
    dfn::DfnEncoder encoder;
    dfn::ErbDecoder erb_decoder;
    dfn::DfDecoder df_decoder;
    dfn::VadDecoder vad;
    Tensor erb_fb;
    // Filled once in the constructor so each block benchmark times only its own block, on fixed
    // inputs.
    std::optional<dfn::DfnInputs> inputs;
    std::optional<dfn::DfnEncoderOutput> encoded;

    explicit Blocks(const zm::DeepFilterNetConfig& c)
        : setup(c),
          encoder(build_encoder(setup)),
          erb_decoder(build_erb_decoder(setup)),
          df_decoder(build_df_decoder(setup)),
          vad(build_vad(setup)) {
        nerva::custom_layers::RecordConverter convert;
        erb_fb = convert.tensor(setup.params.erb_fb);
        // The features are computed once and then fed to the encoder below; its output is what the
        // three decoders read.
        inputs.emplace(dfn::dfn_inputs(setup.window, dfn::dfn_frame_layout(c).value(), erb_fb, arenas));
        encoded.emplace(encoder.forward(inputs->feat_erb, inputs->feat_spec, arenas));
    }

    static dfn::DfnEncoder build_encoder(Setup& s) {
        nerva::custom_layers::RecordConverter convert;
        return std::move(dfn::DfnEncoder::create(dfn::dfn_encoder_config(s.config),
                                                 dfn::convert_dfn_encoder(convert, s.params.encoder)))
            .value();
    }
    // Assembles the decoder's config from the network config's fields, with the convolution kernel
    // passed through kernel_of.
    static dfn::ErbDecoder build_erb_decoder(Setup& s) {
        nerva::custom_layers::RecordConverter convert;
        const auto& c = s.config;
        return std::move(
                   dfn::ErbDecoder::create({.nb_erb = c.nb_erb,
                                            .conv_kernel = nerva::custom_layers::kernel_of(c.conv_kernel),
                                            .conv_ch = c.conv_ch,
                                            .emb_hidden_dim = c.emb_hidden_dim,
                                            .gru_layers = c.erb_dec_gru_layers,
                                            .lin_groups = c.lin_groups,
                                            .separable = c.separable},
                                           dfn::convert_erb_decoder(convert, s.params.erb_decoder)))
            .value();
    }
    // Same pattern as the ERB decoder, with the deep-filter sizes (nb_df, df_order) and the
    // deep-filter GRU layer count.
    static dfn::DfDecoder build_df_decoder(Setup& s) {
        nerva::custom_layers::RecordConverter convert;
        const auto& c = s.config;
        return std::move(dfn::DfDecoder::create({.nb_df = c.nb_df,
                                                 .df_order = c.df_order,
                                                 .conv_ch = c.conv_ch,
                                                 .emb_hidden_dim = c.emb_hidden_dim,
                                                 .gru_layers = c.df_gru_layers,
                                                 .lin_groups = c.lin_groups,
                                                 .separable = c.separable},
                                                dfn::convert_df_decoder(convert, s.params.df_decoder)))
            .value();
    }
    // Dereferences both `config.vad` and `params.vad_head`, so the configuration must include a
    // VAD head.
    static dfn::VadDecoder build_vad(Setup& s) {
        nerva::custom_layers::RecordConverter convert;
        return std::move(
                   dfn::VadDecoder::create(dfn::vad_decoder_config(*s.config.vad, s.config.emb_hidden_dim),
                                           dfn::convert_vad_decoder(convert, *s.params.vad_head)))
            .value();
    }
};

void BM_Encoder(benchmark::State& state) {
    Blocks b(config_of(state));
    for (auto _ : state) {
        const dfn::DfnEncoderOutput out =
            b.encoder.forward(b.inputs->feat_erb, b.inputs->feat_spec, b.arenas);
        benchmark::DoNotOptimize(out.emb.data());
    }
}

void BM_ErbDecoder(benchmark::State& state) {
    Blocks b(config_of(state));
    for (auto _ : state) {
        // Takes the embedding and also the whole encoder output.
        const Tensor mask = b.erb_decoder.forward(b.encoded->emb, *b.encoded, b.arenas);
        benchmark::DoNotOptimize(mask.data());
    }
}

void BM_DfDecoder(benchmark::State& state) {
    Blocks b(config_of(state));
    for (auto _ : state) {
        // Reads the embedding and the encoder's `c0` output.
        const Tensor coefficients = b.df_decoder.forward(b.encoded->emb, b.encoded->c0, b.arenas);
        benchmark::DoNotOptimize(coefficients.data());
    }
}

void BM_VadHead(benchmark::State& state) {
    Blocks b(config_of(state));
    // The extra axis at position 1 is added once, outside the timed loop.
    const Tensor emb = nerva::unsqueeze(b.encoded->emb.borrow(), 1);
    for (auto _ : state) {
        const Tensor p = b.vad.forward(emb, b.arenas);
        benchmark::DoNotOptimize(p.data());
    }
}

}  // namespace

// Each benchmark runs at both framings, through config_of.
BENCHMARK(BM_DfnHop)->Arg(48)->Arg(16);
BENCHMARK(BM_Features)->Arg(48)->Arg(16);
BENCHMARK(BM_Encoder)->Arg(48)->Arg(16);
BENCHMARK(BM_ErbDecoder)->Arg(48)->Arg(16);
BENCHMARK(BM_DfDecoder)->Arg(48)->Arg(16);
BENCHMARK(BM_VadHead)->Arg(48)->Arg(16);

BENCHMARK_MAIN();
