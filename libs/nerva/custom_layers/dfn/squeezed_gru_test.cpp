/*
 * Checks SqueezedGru against Model, a double-precision reference that draws random weights per
 * group and per layer, lends them as params and steps one frame at a time with its own hidden
 * state. One test compares the block with the reference frame by frame across six calls for each
 * config. Others check that reset restores the first call's output, that create reports missing
 * output weights, GRU layers and input groups, and that forward allocates nothing and leaves the
 * scratch arena unused.
 */
#include "libs/nerva/custom_layers/dfn/squeezed_gru.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"
#include "tests/support/allocation_counter.h"

namespace nerva::custom_layers::dfn {
namespace {

using testing::random_values;

// The tensor borrows the vector's storage, so the vector must outlive it; Model keeps every weight
// vector alive for that reason.
Tensor view(const std::vector<float>& v, std::initializer_list<size_t> shape) {
    return Tensor::borrowed(const_cast<float*>(v.data()), v.size(), shape);
}

double sigmoid(double v) {
    return 1 / (1 + std::exp(-v));
}

// A squeezed GRU's weights as vectors, its params, and a direct evaluation of the block that carries
// its own hidden state.
struct Model {
    SqueezedGruConfig config;
    // One entry per group, holding that group's in/g x out/g weights row-major and its out/g
    // biases.
    std::vector<std::vector<float>> in_w, in_b, out_w, out_b;
    // One entry per GRU layer; weights are hid x 3·hid row-major, with gate columns in the order
    // r, z, n that step reads.
    std::vector<std::vector<float>> w_ih, w_hh, b_ih, b_hh;
    // Reference hidden state per layer, starting at zero like the block's.
    std::vector<std::vector<double>> h;

    // The seed is incremented after every draw, so each weight vector gets its own seed and the
    // draw order fixes the values.
    Model(const SqueezedGruConfig& c, uint32_t seed)
        : config(c), h(c.num_layers, std::vector<double>(c.hidden_size)) {
        const size_t g = c.groups, hid = c.hidden_size;
        for (size_t i = 0; i < g; ++i) {
            // For the 8 -> 6 config with 2 groups, each in_w group has 8/2 · 6/2 = 12 values and
            // each in_b group 3.
            in_w.push_back(random_values(c.input_size / g * hid / g, seed++, 0.4f));
            in_b.push_back(random_values(hid / g, seed++, 0.4f));
            if (c.output_size) {
                out_w.push_back(random_values(hid / g * *c.output_size / g, seed++, 0.4f));
                out_b.push_back(random_values(*c.output_size / g, seed++, 0.4f));
            }
        }
        for (size_t l = 0; l < c.num_layers; ++l) {
            // Input width is hid, not input_size, because the GRU reads linear_in's output.
            w_ih.push_back(random_values(hid * 3 * hid, seed++, 0.4f));
            w_hh.push_back(random_values(hid * 3 * hid, seed++, 0.4f));
            b_ih.push_back(random_values(3 * hid, seed++, 0.4f));
            b_hh.push_back(random_values(3 * hid, seed++, 0.4f));
        }
    }

    static GroupedLinearParams grouped(const std::vector<std::vector<float>>& w,
                                       const std::vector<std::vector<float>>& b, size_t in, size_t out) {
        GroupedLinearParams p;
        // Only the first w.size() group slots are filled; the rest stay empty.
        for (size_t i = 0; i < w.size(); ++i) {
            p.groups[i] = layers::linear::LinearParams{view(w[i], {in / w.size(), out / w.size()}),
                                                       view(b[i], {out / w.size()})};
        }
        return p;
    }

    SqueezedGruParams params() const {
        // The GRU layers are filled below, and linear_out stays empty unless an output size is
        // configured.
        SqueezedGruParams p{grouped(in_w, in_b, config.input_size, config.hidden_size), {}, std::nullopt};
        const size_t hid = config.hidden_size;
        for (size_t l = 0; l < config.num_layers; ++l) {
            p.gru.layers[l] =
                layers::gru::GruLayerParams{view(w_ih[l], {hid, 3 * hid}), view(w_hh[l], {hid, 3 * hid}),
                                            view(b_ih[l], {3 * hid}), view(b_hh[l], {3 * hid})};
        }
        if (config.output_size) p.linear_out = grouped(out_w, out_b, hid, *config.output_size);
        return p;
    }

    static std::vector<double> grouped_apply(const std::vector<std::vector<float>>& w,
                                             const std::vector<std::vector<float>>& b,
                                             const std::vector<double>& x, size_t out, bool relu) {
        // ig and og are per-group widths; group k reads x[k·ig, (k+1)·ig) and writes y[k·og,
        // (k+1)·og). For x of 8, out 6 and g 2: ig 4, og 3.
        const size_t g = w.size(), ig = x.size() / g, og = out / g;
        std::vector<double> y(out);
        for (size_t k = 0; k < g; ++k)
            for (size_t j = 0; j < og; ++j) {
                double s = b[k][j];
                // The index i·og + j matches the row-major [in/g, out/g] shape that params passes
                // to view.
                for (size_t i = 0; i < ig; ++i) s += x[k * ig + i] * w[k][i * og + j];
                y[k * og + j] = relu ? std::max(s, 0.0) : s;
            }
        return y;
    }

    // One frame through linear_in, every GRU layer and linear_out.
    std::vector<float> step(const std::vector<float>& frame) {
        const size_t hid = config.hidden_size;
        std::vector<double> x =
            grouped_apply(in_w, in_b, std::vector<double>(frame.begin(), frame.end()), hid, config.relu);
        for (size_t l = 0; l < config.num_layers; ++l) {
            // Pre-activations of the three gates, from the input (gi) and from the previous state
            // (gh), each with its own bias.
            std::vector<double> gi(3 * hid), gh(3 * hid);
            for (size_t j = 0; j < 3 * hid; ++j) {
                gi[j] = b_ih[l][j];
                gh[j] = b_hh[l][j];
                for (size_t i = 0; i < hid; ++i) {
                    gi[j] += x[i] * w_ih[l][i * 3 * hid + j];
                    gh[j] += h[l][i] * w_hh[l][i * 3 * hid + j];
                }
            }
            for (size_t j = 0; j < hid; ++j) {
                const double r = sigmoid(gi[j] + gh[j]);
                const double z = sigmoid(gi[hid + j] + gh[hid + j]);
                // r multiplies only the state-side part of the candidate, b_hh included.
                const double n = std::tanh(gi[2 * hid + j] + r * gh[2 * hid + j]);
                // Overwriting h in place is fine because gh was fully computed from the old state
                // above.
                h[l][j] = z * h[l][j] + (1 - z) * n;
            }
            // The next layer's input is this layer's new state.
            x = h[l];
        }
        if (config.output_size) x = grouped_apply(out_w, out_b, x, *config.output_size, config.relu);
        return std::vector<float>(x.begin(), x.end());
    }
};

// These cover output layer present and absent, 1 to 4 layers, 1 or 2 groups and one config without
// ReLU; every size divides by its group count.
std::vector<SqueezedGruConfig> configs() {
    return {
        {.input_size = 6, .hidden_size = 4, .num_layers = 1, .groups = 2},
        {.input_size = 8, .hidden_size = 6, .output_size = 12, .num_layers = 2, .groups = 2},
        {.input_size = 5, .hidden_size = 7, .output_size = 11, .num_layers = 3, .groups = 1},
        {.input_size = 13, .hidden_size = 5, .num_layers = 4, .groups = 1, .relu = false},
    };
}

std::string name_of(const SqueezedGruConfig& c) {
    return std::to_string(c.input_size) + "->" + std::to_string(c.hidden_size) + "->" +
           (c.output_size ? std::to_string(*c.output_size) : std::string("none")) + ", " +
           std::to_string(c.num_layers) + " layers, " + std::to_string(c.groups) + " groups";
}

TEST(SqueezedGru, CarriesItsStateAcrossCallsLikeTheRecurrence) {
    Arenas arenas = testing::test_arenas();
    uint32_t seed = 1;
    for (const SqueezedGruConfig& c : configs()) {
        SCOPED_TRACE(name_of(c));
        // Adding 100 per config gives each model its own seed range; the largest model here draws
        // 18 values.
        Model model(c, seed += 100);
        auto block = SqueezedGru::create(c, model.params());
        ASSERT_TRUE(block.ok()) << block.error().message;
        for (int call = 0; call < 6; ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            const std::vector<float> frame = random_values(c.input_size, seed + static_cast<uint32_t>(call));
            const testing::HostTensor x({1, 1, c.input_size}, frame, testing::HostLayout::Gapped);
            const Tensor y = block->forward(x.tensor(), arenas);
            const std::vector<float> expected = model.step(frame);
            // The tolerance scales with the size of the expected output.
            EXPECT_LE(testing::max_abs_error(y, expected), 1e-5f * testing::magnitude(expected));
        }
    }
}

TEST(SqueezedGru, ResetMakesTheNextFramesSeeAFreshState) {
    const SqueezedGruConfig c = configs()[1];
    Model model(c, 7);
    auto block = SqueezedGru::create(c, model.params());
    ASSERT_TRUE(block.ok());
    Arenas arenas = testing::test_arenas();
    const testing::HostTensor x({1, 1, c.input_size}, random_values(c.input_size, 8));
    const std::vector<float> first = testing::values_of(block->forward(x.tensor(), arenas));
    const std::vector<float> second = testing::values_of(block->forward(x.tensor(), arenas));
    // Both calls get the same input, so any difference comes from the carried state.
    EXPECT_NE(first, second) << "the state must influence the output";
    block->reset();
    for (float v : testing::values_of(block->state())) EXPECT_EQ(v, 0.0f);
    // Exact equality holds because the input is identical and the state is all zeros again, as on
    // the first call.
    EXPECT_EQ(testing::values_of(block->forward(x.tensor(), arenas)), first);
}

TEST(SqueezedGru, RefusesMissingOutputWeightsAndBadGroups) {
    const SqueezedGruConfig with_out = configs()[1];
    Model model(with_out, 3);
    SqueezedGruParams p = model.params();
    // Output size stays configured while its weights are removed.
    p.linear_out.reset();
    auto missing = SqueezedGru::create(with_out, std::move(p));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message,
              "SqueezedGru is configured with an output layer but no weights were provided");

    SqueezedGruParams gruless = model.params();
    // Layer 1 of this config's two GRU layers is removed; the message comes from the GRU's own
    // create.
    gruless.gru.layers[1].reset();
    auto no_layer = SqueezedGru::create(with_out, std::move(gruless));
    ASSERT_FALSE(no_layer.ok());
    EXPECT_EQ(no_layer.error().message, "GruParams missing layer parameters");

    SqueezedGruParams no_group = model.params();
    // Group 1 of the input linear is removed; the message comes from GroupedLinear's create.
    no_group.linear_in.groups[1].reset();
    auto params_missing = SqueezedGru::create(with_out, std::move(no_group));
    ASSERT_FALSE(params_missing.ok());
    EXPECT_EQ(params_missing.error().message, "Params should exist");

    // An output record without a configured output layer is ignored.
    SqueezedGruConfig no_out = with_out;
    no_out.output_size.reset();
    // The output params from model.params() are still present here but are ignored.
    EXPECT_TRUE(SqueezedGru::create(no_out, model.params()).ok());
}

TEST(SqueezedGru, ForwardAllocatesNothing) {
    const SqueezedGruConfig c = configs()[2];
    Model model(c, 5);
    auto block = SqueezedGru::create(c, model.params());
    ASSERT_TRUE(block.ok());
    Arenas arenas = testing::test_arenas();
    const testing::HostTensor x({1, 1, c.input_size}, random_values(c.input_size, 6));
    zav::testing::AllocationScope scope;
    // Twenty calls check that allocation stays at zero as the state keeps advancing, not just on
    // the first call.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(block->forward(x.tensor(), arenas).ok());
    EXPECT_EQ(scope.count(), 0u);
    // A nonzero scratch use would mean the GRU drew its own zero state instead of using the one
    // lent to it.
    EXPECT_EQ(arenas.scratch().used(), 0u) << "the carried state is passed, so no zero state is drawn";
}

}  // namespace
}  // namespace nerva::custom_layers::dfn
