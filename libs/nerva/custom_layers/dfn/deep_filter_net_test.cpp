/*
 * Checks DeepFilterNet built from random records of a small configuration that includes a VAD head
 * and speaker fusion. One test damages a single config field or record at a time and expects an
 * Internal error with an exact message; another checks that the untouched pair builds. With unit
 * ERB gains and a unit filter tap, the network must return window frame t_out for several
 * lookaheads. Other tests show that a conditioner without an embedding matches no conditioner, and
 * that an embedding changes the spectrum but not the VAD probability. The last ones cover reset
 * bringing back the first outputs, forward making no heap allocations and handing every arena byte
 * back, and undersized arenas failing the hop.
 */
#include "libs/nerva/custom_layers/dfn/deep_filter_net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/random_records.h"
#include "libs/nerva/custom_layers/testing/tensor_testing.h"
#include "tests/support/allocation_counter.h"

namespace nerva::custom_layers::dfn {
namespace {

namespace zm = zav::zavmodel;
using testing::HostLayout;
using testing::HostTensor;
using testing::random_values;
using testing::RecordStore;

// film_channels 8 has to equal the small configuration's emb_hidden_dim for create to accept the
// base, which the failure test confirms by building it; embedding_dim 6 is what embedding_dim()
// reports later.
zm::DeepFilterNetConfig full_config() {
    zm::DeepFilterNetConfig c = testing::small_dfn_config();
    c.vad = testing::small_vad_config();
    c.speaker_fusion = zm::SpeakerFusionConfig{.film_channels = 8, .embedding_dim = 6, .hidden_dim = 5};
    return c;
}

size_t bins_of(const zm::DeepFilterNetConfig& c) {
    // Bins of a real FFT: for example fft_size 32 gives 32/2 + 1 = 17.
    return c.fft_size / 2 + 1;
}

// A window [1, 2, bins, O] of random spectrum values.
std::vector<float> random_window(const zm::DeepFilterNetConfig& c, uint32_t seed) {
    // The window holds 2 planes x bins x df_order values, packed as [1, 2, bins, O] with the frame
    // index fastest.
    return random_values(2 * bins_of(c) * c.df_order, seed, 3.0f);
}

DeepFilterNet build(const zm::DeepFilterNetConfig& config, const zm::DeepFilterNetParams& params) {
    auto net = DeepFilterNet::create(config, params);
    // The error message is printed only when create fails, because error() is read only on that
    // branch.
    EXPECT_TRUE(net.ok()) << (net.ok() ? "" : net.error().message);
    return std::move(net).value();
}

TEST(DeepFilterNet, RefusesRecordsThatDoNotFitTheConfiguration) {
    // Both the good records and their damaged copies share this store, so the tensors the records
    // point to outlive every create call.
    RecordStore store(1);
    const zm::DeepFilterNetConfig base = full_config();
    const zm::DeepFilterNetParams good = testing::random_dfn_params(store, base);
    struct Failure {
        const char* name;
        std::function<void(zm::DeepFilterNetConfig&, zm::DeepFilterNetParams&)> damage;
        std::string message;
    };
    // Each entry names the damage, applies it to copies of the good config and params, and gives
    // the exact message expected; the lookahead entries are consistent with the base's
    // conv_lookahead and df_lookahead lying between those damaged values.
    const Failure failures[] = {
        {"transposed upsampling", [](auto& c, auto&) { c.upsample = zm::UpsampleConv::TransposedConv; },
         "not implemented: Transposed upsampling convolution not supported yet"},
        {"VAD configured without a head", [](auto&, auto& p) { p.vad_head.reset(); },
         "Expected VAD decoder params"},
        {"conditioner configured but missing", [](auto&, auto& p) { p.conditioner.reset(); },
         "Expected conditioner params"},
        {"grouped linear slot empty", [](auto&, auto& p) { p.encoder.df_fc_emb.groups[1].reset(); },
         "Params should exist"},
        {"separable block without pointwise", [](auto&, auto& p) { p.encoder.erb_conv1.pointwise.reset(); },
         "Conv2dNormAct is configured with a separable layer but no weights were provided"},
        {"pixel shuffle without pointwise", [](auto&, auto& p) { p.erb_decoder.convt2.pointwise.reset(); },
         "Conv2dNormAct is configured with a separable layer but no weights were provided"},
        {"norm missing", [](auto&, auto& p) { p.encoder.erb_conv0.norm.reset(); },
         "Conv2dNormAct is configured with a norm layer but no weights were provided"},
        {"df_activation Sigmoid", [](auto& c, auto&) { c.df_activation = zm::Activation::Sigmoid; },
         "Unsupported activation Sigmoid in DfDecoder"},
        {"df_activation ReLU", [](auto& c, auto&) { c.df_activation = zm::Activation::Relu; },
         "Unsupported activation ReLU in DfDecoder"},
        {"mask_activation LeakyReLU", [](auto& c, auto&) { c.mask_activation = zm::Activation::LeakyRelu; },
         "LeakyReLU activation is not supported in Conv2dNormAct"},
        {"ERB decoder GRU without output layer",
         [](auto&, auto& p) { p.erb_decoder.emb_gru.linear_out.reset(); },
         "SqueezedGru is configured with an output layer but no weights were provided"},
        {"decoder GRU layer missing", [](auto&, auto& p) { p.erb_decoder.emb_gru.gru.layers[1].reset(); },
         "GruParams missing layer parameters"},
        {"GRU hidden-hidden bias missing",
         [](auto&, auto& p) { p.df_decoder.df_gru.gru.layers[0]->bias_hh.reset(); },
         "GRU layer was configured with bias but no hidden-hidden bias was provided"},
        {"VAD extra convolution missing", [](auto&, auto& p) { p.vad_head->extra_convs[0].reset(); },
         "Params should exist"},
        {"VAD kernel over two frames", [](auto& c, auto&) { c.vad->kernel.time = 2; },
         "VAD head kernel must span exactly one frame"},
        {"nb_erb not a multiple of 4", [](auto& c, auto&) { c.nb_erb = 6; },
         "nb_erb must be a positive multiple of 4"},
        {"df_lookahead not below df_order", [](auto& c, auto&) { c.df_lookahead = 5; },
         "df_lookahead must be below df_order"},
        {"conv_lookahead above df_lookahead", [](auto& c, auto&) { c.conv_lookahead = 3; },
         "conv_lookahead must not exceed df_lookahead"},
        {"input kernel longer than the window allows", [](auto& c, auto&) { c.conv_kernel_inp.time = 6; },
         "the input convolutions' time kernel does not fit the frame window"},
        {"film channels differ from the embedding width",
         [](auto& c, auto&) { c.speaker_fusion->film_channels = 4; },
         "speaker_fusion film_channels must equal emb_hidden_dim"},
        {"erb_fb of another size", [](auto& c, auto&) { c.fft_size = 34; },
         "erb_fb must be a bins x nb_erb matrix"},
        {"tensor beyond its data", [](auto&, auto& p) { p.erb_inv_fb.len -= 1; },
         "Tensor record does not fit its data"},
        {"tensor of five dimensions", [](auto&, auto& p) { p.erb_fb.ndim = 5; },
         "Tensor record must have 1 to 4 dimensions"},
        {"no groups", [](auto& c, auto&) { c.lin_groups = 0; }, "GroupedLinear needs at least one group"},
    };
    // Fresh copies for each entry keep one damage from leaking into the next.
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        zm::DeepFilterNetConfig config = base;
        zm::DeepFilterNetParams params = good;
        f.damage(config, params);
        const auto net = DeepFilterNet::create(config, params);
        ASSERT_FALSE(net.ok());
        EXPECT_EQ(net.error().kind, zav::ErrorKind::Internal);
        EXPECT_EQ(net.error().message, f.message);
    }
    // The undamaged pair still builds, so each failure above comes from its own damage alone.
    EXPECT_TRUE(DeepFilterNet::create(base, good).ok());
}

// Records whose ERB gains are all 1 and whose deep filter is the unit tap at the output frame.
zm::DeepFilterNetParams identity_params(RecordStore& store, zm::DeepFilterNetConfig& config) {
    config.mask_activation = zm::Activation::Linear;
    config.df_activation = zm::Activation::Linear;
    zm::DeepFilterNetParams p = testing::random_dfn_params(store, config);
    const size_t c = config.conv_ch, k_t = config.conv_kernel.time, k_f = config.conv_kernel.freq;
    // Mask: zero convolution, then the norm maps 0 to exactly 1.
    p.erb_decoder.conv0_out = {{store.zeros({1, c, k_t, k_f}), std::nullopt},
                               std::nullopt,
                               zm::BatchNorm2dParams{store.zeros({1}), store.values({1}, {1.0f}),
                                                     store.zeros({1}), store.values({1}, {1.0f})}};
    // The pointwise branch of the coefficients is ReLU(0) = 0.
    const size_t taps = 2 * config.df_order;
    // This norm sets the pointwise branch's output to zero, so the coefficients come from the
    // output linear alone.
    p.df_decoder.df_convp.norm =
        zm::BatchNorm2dParams{store.zeros({taps}), store.zeros({taps}), store.zeros({taps}),
                              store.values({taps}, std::vector<float>(taps, 1.0f))};
    // The output linear is zero but for the bias of column f·2O + 2·t_out (tap t_out, real part).
    const size_t groups = config.lin_groups, out = taps * config.nb_df, per_group = out / groups;
    // The output frame sits lookahead frames before the newest: for example O = 5 and lookahead 2
    // give t_out = 2.
    const size_t t_out = config.df_order - config.df_lookahead - 1;
    for (size_t g = 0; g < groups; ++g) {
        std::vector<float> bias(per_group, 0.0f);
        for (size_t j = 0; j < per_group; ++j) {
            // The global column modulo 2O is the position inside a bin's block of taps; with O = 5
            // and t_out = 2, columns 4, 14, 24, … get bias 1.
            if ((g * per_group + j) % taps == 2 * t_out) bias[j] = 1.0f;
        }
        // With zero weights, each group's output equals its bias whatever the embedding.
        p.df_decoder.df_out.groups[g] =
            zm::LinearParams{store.zeros({config.emb_hidden_dim / groups, per_group}),
                             store.values({per_group}, std::move(bias))};
    }
    return p;
}

TEST(DeepFilterNet, UnitGainsAndUnitTapReturnTheOutputFrame) {
    // These lookaheads put t_out at O − 1, O − 3 and O − 5; conv_lookahead is capped at 2 so it
    // never exceeds df_lookahead.
    for (const uint64_t lookahead : {0u, 2u, 4u}) {
        for (HostLayout layout : {HostLayout::Contiguous, HostLayout::Gapped}) {
            SCOPED_TRACE("df_lookahead " + std::to_string(lookahead) + " / " + testing::layout_name(layout));
            RecordStore store(2);
            zm::DeepFilterNetConfig config = full_config();
            config.df_lookahead = lookahead;
            config.conv_lookahead = std::min<uint64_t>(lookahead, 2);
            const zm::DeepFilterNetParams params = identity_params(store, config);
            DeepFilterNet net = build(config, params);
            Arenas arenas = testing::test_arenas();
            const size_t bins = bins_of(config), order = config.df_order;
            const size_t t_out = order - lookahead - 1;
            // Three hops check that the identity holds while the recurrent states move on, since
            // the zero weights make the outputs depend only on biases.
            for (int hop = 0; hop < 3; ++hop) {
                const std::vector<float> w = random_window(config, 30 + static_cast<uint32_t>(hop));
                const HostTensor window({1, 2, bins, order}, w, layout);
                const DeepFilterNetOutput out = net.forward(window.tensor(), nullptr, arenas);
                std::vector<float> expected(2 * bins);
                for (size_t c = 0; c < 2; ++c)
                    for (size_t f = 0; f < bins; ++f)
                        expected[c * bins + f] = w[(c * bins + f) * order + t_out];
                ASSERT_EQ(out.spectrum.dim(3), bins);
                EXPECT_LE(testing::max_abs_error(out.spectrum, expected),
                          1e-6f * testing::magnitude(expected));
                // The VAD head is present in full_config and its probability must lie strictly
                // between 0 and 1.
                ASSERT_TRUE(out.vad.has_value());
                const float p = out.vad->data()[0];
                EXPECT_GT(p, 0.0f);
                EXPECT_LT(p, 1.0f);
            }
        }
    }
}

// Both networks read the same records; `without` simply has no speaker fusion, so b never converts
// or builds the conditioner.
TEST(DeepFilterNet, ConditionerWithoutEmbeddingEqualsNoConditioner) {
    RecordStore store(3);
    const zm::DeepFilterNetConfig with = full_config();
    const zm::DeepFilterNetParams params = testing::random_dfn_params(store, with);
    zm::DeepFilterNetConfig without = with;
    without.speaker_fusion.reset();
    DeepFilterNet a = build(with, params);
    DeepFilterNet b = build(without, params);
    // The conditioned network reports the configured embedding length 6; the other reports
    // nothing.
    EXPECT_EQ(a.embedding_dim(), std::optional<size_t>(6));
    EXPECT_EQ(b.embedding_dim(), std::nullopt);
    Arenas arenas = testing::test_arenas();
    for (int hop = 0; hop < 5; ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop));
        const HostTensor window({1, 2, bins_of(with), with.df_order},
                                random_window(with, 40 + static_cast<uint32_t>(hop)));
        const DeepFilterNetOutput x = a.forward(window.tensor(), nullptr, arenas);
        const DeepFilterNetOutput y = b.forward(window.tensor(), nullptr, arenas);
        // Exact equality holds across five hops, so a null embedding leaves the recurrent state
        // untouched as well as the current output.
        EXPECT_EQ(testing::values_of(x.spectrum), testing::values_of(y.spectrum));
        EXPECT_EQ(testing::values_of(*x.vad), testing::values_of(*y.vad));
    }
}

// Two networks with identical records start in the same state, so every difference comes from the
// embedding alone.
TEST(DeepFilterNet, EmbeddingChangesTheSpectrumButNotTheVadHead) {
    RecordStore store(4);
    const zm::DeepFilterNetConfig config = full_config();
    const zm::DeepFilterNetParams params = testing::random_dfn_params(store, config);
    DeepFilterNet conditioned = build(config, params);
    DeepFilterNet plain = build(config, params);
    Arenas arenas = testing::test_arenas();
    const HostTensor embedding({1, 6}, random_values(6, 5), HostLayout::Gapped);
    for (int hop = 0; hop < 5; ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop));
        const HostTensor window({1, 2, bins_of(config), config.df_order},
                                random_window(config, 50 + static_cast<uint32_t>(hop)));
        const Tensor e = embedding.tensor();
        const DeepFilterNetOutput x = conditioned.forward(window.tensor(), &e, arenas);
        const DeepFilterNetOutput y = plain.forward(window.tensor(), nullptr, arenas);
        EXPECT_NE(testing::values_of(x.spectrum), testing::values_of(y.spectrum));
        // The VAD head reads the embedding before modulation, so its output matches the
        // unconditioned network exactly.
        EXPECT_EQ(testing::values_of(*x.vad), testing::values_of(*y.vad));
    }
}

TEST(DeepFilterNet, ResetRestoresTheFreshState) {
    RecordStore store(6);
    const zm::DeepFilterNetConfig config = full_config();
    DeepFilterNet net = build(config, testing::random_dfn_params(store, config));
    Arenas arenas = testing::test_arenas();
    std::vector<std::vector<float>> windows;
    for (uint32_t hop = 0; hop < 4; ++hop) windows.push_back(random_window(config, 60 + hop));
    // Each run feeds the same four windows in order and records the spectra, so runs differ only
    // by the state they start from.
    const auto run = [&] {
        std::vector<std::vector<float>> outputs;
        for (const std::vector<float>& w : windows) {
            const HostTensor window({1, 2, bins_of(config), config.df_order}, w);
            outputs.push_back(testing::values_of(net.forward(window.tensor(), nullptr, arenas).spectrum));
        }
        return outputs;
    };
    const auto first = run();
    // A second run without reset starts from the state left by the first, so its outputs differ.
    EXPECT_NE(run(), first) << "the GRU states carry over between hops";
    net.reset();
    // After reset the network reproduces the first run exactly.
    EXPECT_EQ(run(), first);
}

TEST(DeepFilterNet, ForwardAllocatesNothingAndReturnsEveryArenaBlock) {
    RecordStore store(7);
    const zm::DeepFilterNetConfig config = full_config();
    DeepFilterNet net = build(config, testing::random_dfn_params(store, config));
    Arenas arenas = testing::test_arenas();
    const HostTensor window({1, 2, bins_of(config), config.df_order}, random_window(config, 70),
                            HostLayout::Gapped);
    const HostTensor embedding({1, 6}, random_values(6, 71));
    const Tensor e = embedding.tensor();
    {
        // Counts heap allocations over 50 hops that alternate between an embedding and none,
        // covering both the modulated and the unmodulated path.
        zav::testing::AllocationScope scope;
        for (int hop = 0; hop < 50; ++hop) {
            const DeepFilterNetOutput out = net.forward(window.tensor(), hop % 2 == 0 ? &e : nullptr, arenas);
            ASSERT_TRUE(out.spectrum.ok());
        }
        EXPECT_EQ(scope.count(), 0u);
    }
    // After the hops every region is back to empty: the stack top is 0 and the heap and scratch
    // regions have nothing in use.
    EXPECT_TRUE(arenas.ok());
    EXPECT_EQ(arenas.stack().top(), 0u);
    EXPECT_EQ(arenas.heap().used(), 0u);
    EXPECT_EQ(arenas.scratch().used(), 0u);
}

TEST(DeepFilterNet, ExhaustedArenasFailTheForwardWithoutTouchingMemory) {
    RecordStore store(8);
    const zm::DeepFilterNetConfig config = full_config();
    DeepFilterNet net = build(config, testing::random_dfn_params(store, config));
    const HostTensor window({1, 2, bins_of(config), config.df_order}, random_window(config, 80));
    // Zero bytes and two small sizes per region all fall short of what one hop needs.
    for (const size_t bytes : {size_t{0}, size_t{256}, size_t{1024}}) {
        SCOPED_TRACE(std::to_string(bytes) + " bytes per region");
        // Each size gives three regions of the same capacity; create itself must still succeed.
        auto arenas = Arenas::create(bytes, bytes, bytes);
        ASSERT_TRUE(arenas.ok());
        const DeepFilterNetOutput out = net.forward(window.tensor(), nullptr, arenas.value());
        // The spectrum comes back failed, and the arenas keep a non-empty failure message for the
        // caller.
        EXPECT_FALSE(out.spectrum.ok());
        EXPECT_FALSE(arenas.value().ok());
        EXPECT_FALSE(arenas.value().failure().empty());
    }
}

}  // namespace
}  // namespace nerva::custom_layers::dfn
