/*
 * Tests DfnVad, the standalone VAD network, in three ways. It must give the same VAD probability
 * as a DeepFilterNet whose filterbank, encoder and VAD head it shares. Its creation must refuse
 * records that disagree with their configuration, with exact messages. Its forward must make no
 * heap allocations and must repeat itself after reset. Every record comes from a RecordStore built
 * with a fixed seed. Every window is a [1, 2, 17, frames] spectrum holding a real plane and an
 * imaginary plane.
 */
#include "libs/nerva/custom_layers/dfn/dfn_vad.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "libs/nerva/custom_layers/dfn/deep_filter_net.h"
#include "libs/nerva/custom_layers/testing/random_records.h"
#include "libs/nerva/custom_layers/testing/tensor_testing.h"
#include "tests/support/allocation_counter.h"

namespace nerva::custom_layers::dfn {
namespace {

namespace zm = zav::zavmodel;
using testing::HostTensor;
using testing::random_values;
using testing::RecordStore;

TEST(DfnVad, GivesTheSameProbabilityAsTheEnhancementNetworksHead) {
    // A DfnVad record sharing erb_fb, the encoder and the VAD head with a Dfn record must reproduce
    // the Dfn's VAD output hop by hop: both read the same window through the same feature path.
    RecordStore store(11);
    zm::DeepFilterNetConfig config = testing::small_dfn_config();
    // Giving the Dfn config a VAD section makes the enhancement network carry a VAD head. Its
    // output, out.vad, is what the loop compares against, and params.vad_head is dereferenced
    // below, so it must exist.
    config.vad = testing::small_vad_config();
    const zm::DeepFilterNetParams params = testing::random_dfn_params(store, config);
    zm::DfnVadNetwork vad_record = testing::random_dfn_vad(store, config, *config.vad);
    // Overwriting the random DfnVad weights with the Dfn's filterbank, encoder and VAD head makes
    // both networks run the same weights along the VAD path.
    vad_record.params.erb_fb = params.erb_fb;
    vad_record.params.encoder = params.encoder;
    vad_record.params.vad_head = *params.vad_head;
    auto vad = DfnVad::create(vad_record.config, vad_record.params);
    ASSERT_TRUE(vad.ok()) << vad.error().message;
    auto dfn = DeepFilterNet::create(config, params);
    ASSERT_TRUE(dfn.ok()) << dfn.error().message;
    // The VAD reads a window of df_order frames, the same length the Dfn takes.
    EXPECT_EQ(vad->frames(), config.df_order);
    // 17 is the bin count every window below is built with.
    EXPECT_EQ(vad->bins(), 17u);
    Arenas arenas = testing::test_arenas();
    // Eight successive hops compare the outputs as any recurrent state in either network evolves,
    // not only from a fresh start.
    for (uint32_t hop = 0; hop < 8; ++hop) {
        SCOPED_TRACE("hop " + std::to_string(hop));
        // The Gapped layout gives the window non-contiguous strides, and seed 90 + hop makes each
        // hop's window different.
        const HostTensor window({1, 2, 17, config.df_order},
                                random_values(2 * 17 * config.df_order, 90 + hop, 2.0f),
                                testing::HostLayout::Gapped);
        const Tensor p = vad->forward(window.tensor(), arenas);
        const DeepFilterNetOutput out = dfn->forward(window.tensor(), nullptr, arenas);
        ASSERT_EQ(p.numel(), 1u);
        // Equality is exact, not within a tolerance: the shared feature path should produce
        // bit-identical floats.
        EXPECT_EQ(testing::values_of(p), testing::values_of(*out.vad));
    }
}

TEST(DfnVad, RefusesRecordsThatDoNotFitTheConfiguration) {
    RecordStore store(12);
    const zm::DfnVadNetwork good =
        testing::random_dfn_vad(store, testing::small_dfn_config(), testing::small_vad_config());
    // Each case pairs a name, a mutation applied to a copy of the good record and the exact error
    // text that creation must return.
    struct Failure {
        const char* name;
        std::function<void(zm::DfnVadNetwork&)> damage;
        const char* message;
    };
    // The expected messages show where each check lives. The embedding width case fails while a
    // GroupedLinear is built. The norm case fails in Conv2dNormAct. Setting nb_df to 18 exceeds
    // the 17 bins.
    const Failure failures[] = {
        {"VAD kernel over two frames", [](auto& n) { n.config.vad.kernel.time = 2; },
         "VAD head kernel must span exactly one frame"},
        {"five extra convolutions", [](auto& n) { n.config.vad.extra_conv_count = 5; },
         "VAD head supports at most 4 extra convolutions"},
        {"extra convolution missing", [](auto& n) { n.params.vad_head.extra_convs[0].reset(); },
         "Params should exist"},
        {"embedding width of another size", [](auto& n) { n.config.emb_hidden_dim = 16; },
         "GroupedLinear weight of group 0 must be 8 x 8"},
        {"encoder norm missing", [](auto& n) { n.params.encoder.df_conv1.norm.reset(); },
         "Conv2dNormAct is configured with a norm layer but no weights were provided"},
        {"encoder group missing", [](auto& n) { n.params.encoder.emb_gru.linear_in.groups[0].reset(); },
         "Params should exist"},
        {"erb_fb of another size", [](auto& n) { n.config.fft_size = 34; },
         "erb_fb must be a bins x nb_erb matrix"},
        {"nb_df above the bins", [](auto& n) { n.config.nb_df = 18; }, "nb_df exceeds the number of bins"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        // Each case copies the good record, so the damage from one case never leaks into the next.
        zm::DfnVadNetwork n = good;
        f.damage(n);
        const auto vad = DfnVad::create(n.config, n.params);
        ASSERT_FALSE(vad.ok());
        // Every refusal is reported with ErrorKind::Internal.
        EXPECT_EQ(vad.error().kind, zav::ErrorKind::Internal);
        EXPECT_EQ(vad.error().message, f.message);
    }
}

TEST(DfnVad, ForwardAllocatesNothingAndResetRepeatsTheFirstHops) {
    RecordStore store(13);
    const zm::DfnVadNetwork record =
        testing::random_dfn_vad(store, testing::small_dfn_config(), testing::small_vad_config());
    auto vad = DfnVad::create(record.config, record.params);
    ASSERT_TRUE(vad.ok());
    Arenas arenas = testing::test_arenas();
    std::vector<std::vector<float>> windows;
    // Six distinct windows of 2 x 17 x 5 values, seeded 100 to 105, are read as [1, 2, 17, 5]
    // below.
    for (uint32_t hop = 0; hop < 6; ++hop) windows.push_back(random_values(2 * 17 * 5, 100 + hop, 2.0f));
    // Feeds every window in order and keeps element 0 of each output, one probability per hop.
    const auto run = [&] {
        std::vector<float> probabilities;
        for (const std::vector<float>& w : windows) {
            const HostTensor window({1, 2, 17, 5}, w);
            probabilities.push_back(vad->forward(window.tensor(), arenas).data()[0]);
        }
        return probabilities;
    };
    {
        const HostTensor window({1, 2, 17, 5}, windows[0]);
        zav::testing::AllocationScope scope;
        // These twenty calls inside the AllocationScope must take all their scratch from the
        // arenas. They also advance any state, which is why reset is called before the measured
        // runs.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(vad->forward(window.tensor(), arenas).ok());
        EXPECT_EQ(scope.count(), 0u);
    }
    vad->reset();
    const std::vector<float> first = run();
    for (float p : first) {
        // Each probability must lie strictly between 0 and 1.
        EXPECT_GT(p, 0.0f);
        EXPECT_LT(p, 1.0f);
    }
    vad->reset();
    // A second run after reset must match the first exactly, so reset restores everything forward
    // depends on.
    EXPECT_EQ(run(), first);
    // After all the calls, the heap arena's used count and the stack arena's top must both be back
    // to zero.
    EXPECT_EQ(arenas.heap().used(), 0u);
    EXPECT_EQ(arenas.stack().top(), 0u);
}

}  // namespace
}  // namespace nerva::custom_layers::dfn
