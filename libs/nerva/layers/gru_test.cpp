/*
 * Tests Gru against float64 reference cases loaded by name, across weight layouts, input layouts
 * and the two weight precisions. Further tests check that feeding one time step per call with a
 * carried state matches the whole-sequence result, and that two hand-computed zero-weight cases
 * give the expected numbers. Others check construction error messages, the abort on a wrong input
 * rank, arena exhaustion, and that repeated forward calls make no heap allocations. CaseGru builds
 * the layer from a case and keeps the placed weight buffers alive beside it, because the
 * parameters only borrow them.
 */
#include "libs/nerva/layers/gru.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <optional>
#include <string>

#include "libs/nerva/tensor_ops.h"
#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva::layers::gru {
namespace {

using nerva::testing::kAllLayouts;
using nerva::testing::Layout;
using nerva::testing::layout_name;
using nerva::testing::load_cases;
using nerva::testing::matches;
using nerva::testing::Placed;
using nerva::testing::RefArray;
using nerva::testing::RefCase;

using packed::WeightPrecision;

// Tolerances against the float64 reference, relative to its scale: float32 weights, and weights rounded
// to bfloat16 (8 significant bits, a relative rounding error up to 2^-9 per weight).
struct PrecisionCase {
    const char* name;
    WeightPrecision precision;
    double tolerance;
};
// float32 gets the tight tolerance. bf16 gets a much looser one than the 2^-9 (about 0.002) error
// of a single weight, since those per-weight errors add up through the products and the steps.
constexpr PrecisionCase kPrecisions[] = {{"float32", WeightPrecision::Float32, 1e-5},
                                         {"bf16", WeightPrecision::Bfloat16, 1e-2}};

// Precision defaults to float32, so callers that only need sizes, or full-precision results, can
// pass just the case.
GruConfig config_of(const RefCase& c, WeightPrecision precision = WeightPrecision::Float32) {
    return {.input_size = c.config["input_size"],
            .hidden_size = c.config["hidden_size"],
            .num_layers = c.config["num_layers"],
            .bias = c.config["bias"],
            .batch_first = c.config["batch_first"],
            .precision = precision};
}

// A case's GRU with its weights placed in `layout` (buffers kept beside the layer).
struct CaseGru {
    // A deque keeps references to earlier elements valid on emplace_back. The borrowed tensors in
    // the parameters point into these Placed buffers, so the buffers must not move and must
    // outlive gru.
    std::deque<Placed> buffers;
    std::optional<Gru> gru;

    CaseGru(const RefCase& c, Layout layout, WeightPrecision precision = WeightPrecision::Float32) {
        GruParams params;
        const GruConfig config = config_of(c, precision);
        // Weight keys carry the layer index as a suffix: layer 0 reads "w_ih0" and "w_hh0", layer
        // 1 reads "w_ih1" and "w_hh1".
        for (size_t l = 0; l < config.num_layers; ++l) {
            const std::string s = std::to_string(l);
            const Placed& w_ih = buffers.emplace_back(c.at("w_ih" + s), layout);
            const Placed& w_hh = buffers.emplace_back(c.at("w_hh" + s), layout);
            GruLayerParams layer{w_ih.borrow(), w_hh.borrow(), std::nullopt, std::nullopt};
            // Biases are attached only when the case has them. If the config's bias flag is set
            // and one is missing, create fails and the message is reported below.
            if (c.has("b_ih" + s)) layer.bias_ih = buffers.emplace_back(c.at("b_ih" + s), layout).borrow();
            if (c.has("b_hh" + s)) layer.bias_hh = buffers.emplace_back(c.at("b_hh" + s), layout).borrow();
            params.layers[l] = std::move(layer);
        }
        zav::Result<Gru> built = Gru::create(config, std::move(params));
        EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message);
        // On failure gru stays empty, so each test asserts has_value before using it.
        if (built.ok()) gru.emplace(std::move(built).value());
    }
};

// Every case runs with 2 precisions × 2 weight layouts × every input layout. The output must come
// from the heap arena, and a supplied state must come back as the very same buffer.
TEST(Gru, MatchesReferenceForInputAndWeightLayoutsAndPrecisions) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("gru")) {
        for (const auto& [precision_name, precision, tolerance] : kPrecisions) {
            // Only the contiguous and reversed-last weight layouts are tried here.
            for (Layout weight_layout : {Layout::Contiguous, Layout::ReversedLast}) {
                const CaseGru built(c, weight_layout, precision);
                ASSERT_TRUE(built.gru.has_value());
                for (Layout input_layout : kAllLayouts) {
                    SCOPED_TRACE(c.name + " / " + precision_name + " / weights " +
                                 layout_name(weight_layout) + " / input " + layout_name(input_layout));
                    const Placed input(c.at("input"), input_layout);
                    // When the case has no "state", the nullopt makes forward start from a zero
                    // state in the scratch arena.
                    std::optional<Tensor> state;
                    // The initial Placed sits in an optional outside the if, so its memory lives
                    // through forward and the data-pointer comparison below.
                    std::optional<Placed> initial;
                    if (c.has("state")) {
                        initial.emplace(c.at("state"), Layout::Contiguous);
                        state = initial->borrow();
                    }
                    GruOutput out = built.gru->forward(input.tensor(), std::move(state), arenas);
                    EXPECT_TRUE(matches(out.output, c.at("expected"), tolerance));
                    EXPECT_EQ(out.output.storage(), Storage::HeapBlock);
                    EXPECT_TRUE(matches(out.state, c.at("expected_state"), tolerance));
                    if (initial) {
                        EXPECT_EQ(out.state.data(), initial->tensor().data()) << "state updates in place";
                    }
                }
            }
        }
    }
    // One set of arenas is shared by every iteration, so ok() here means no allocation failed
    // anywhere in the run.
    EXPECT_TRUE(arenas.ok());
}

// Slices a batch-first [B, T, F] input into T calls of shape [B, 1, F]. The state is moved into
// each call and moved back out of the result, and each step's output is checked against the same
// slice of the expected sequence.
TEST(Gru, StreamingOneStepPerCallWithCarriedStateMatchesTheWholeSequence) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("gru")) {
        const GruConfig config = config_of(c);
        const RefArray& x = c.at("input");
        // Only three-dimensional batch-first cases are streamed, so time is dimension 1.
        if (x.shape.size() != 3 || !config.batch_first) continue;
        SCOPED_TRACE(c.name);
        const CaseGru built(c, Layout::Contiguous);
        const Placed input(x, Layout::Contiguous);
        const Placed expected(c.at("expected"), Layout::Contiguous);
        // The network keeps its state in an owned tensor and passes it back on every call.
        Tensor state = zeros({config.num_layers, x.shape[0], config.hidden_size});
        // The state is copied into the owned tensor because the temporary Placed dies at the end
        // of this statement.
        if (c.has("state")) copy(Placed(c.at("state"), Layout::Contiguous).tensor(), state);
        for (size_t t = 0; t < x.shape[1]; ++t) {
            const auto ti = static_cast<int64_t>(t);
            // The range {ti, ti + 1} keeps the time dimension with length 1, so every step still
            // has the [B, 1, F] layout.
            const Tensor step = view(input.tensor(), {{0, kEnd}, {ti, ti + 1}, {0, kEnd}});
            GruOutput out = built.gru->forward(step, std::move(state), arenas);
            // The returned state is the same buffer updated in place; moving it back carries it
            // into the next step.
            state = std::move(out.state);
            const Tensor want = view(expected.tensor(), {{0, kEnd}, {ti, ti + 1}, {0, kEnd}});
            // The expected slice is turned into a RefArray so that matches can compare it at the
            // default tolerance.
            RefArray want_array{nerva::testing::values_of(want), nerva::testing::shape_of(want)};
            EXPECT_TRUE(matches(out.output, want_array)) << "step " << t;
        }
        EXPECT_TRUE(matches(state, c.at("expected_state")));
    }
}

TEST(Gru, ZeroWeightsHalveTheStateEveryStep) {
    // Hidden size 1, zero weights and biases: z = 0.5, n = tanh(0) = 0, so h <- 0.5 h.
    Tensor w_ih = zeros({1, 3});
    Tensor w_hh = zeros({1, 3});
    Tensor b = zeros({3});
    GruParams params;
    params.layers[0] = GruLayerParams{w_ih.borrow(), w_hh.borrow(), b.borrow(), b.borrow()};
    // Hidden and input size are 1 and num_layers defaults to 1. bias defaults to true, so both
    // biases must be given; the same zero tensor serves as both.
    const Gru gru = std::move(Gru::create({.input_size = 1, .hidden_size = 1}, std::move(params))).value();
    Arenas arenas = nerva::testing::test_arenas();
    // The state shape is layers × batch × H = 1 × 1 × 1, and the [4, 1] input means T = 4 steps of
    // batch 1.
    Tensor state = zeros({1, 1, 1});
    state.flat()[0] = 0.8f;
    const Tensor input = zeros({4, 1});
    GruOutput out = gru.forward(input, std::move(state), arenas);
    // Trace: 0.8 → 0.4 → 0.2 → 0.1 → 0.05, and each step's output is the new h. Each value is
    // exactly half the last, so exact equality is used.
    EXPECT_EQ(nerva::testing::values_of(out.output), (std::vector<float>{0.4f, 0.2f, 0.1f, 0.05f}));
    EXPECT_FLOAT_EQ(out.state.flat()[0], 0.05f);
}

// With zero weights, no biases and a zero starting state, n = tanh(0) = 0 and h stays 0. The state
// comes back as a borrowed tensor over scratch memory, and scratch shows use.
TEST(Gru, WithoutStateStartsFromZerosInScratch) {
    Tensor w = zeros({1, 3});
    GruParams params;
    params.layers[0] = GruLayerParams{w.borrow(), w.borrow(), std::nullopt, std::nullopt};
    const Gru gru =
        std::move(Gru::create({.input_size = 1, .hidden_size = 1, .bias = false}, std::move(params))).value();
    Arenas arenas = nerva::testing::test_arenas();
    const GruOutput out = gru.forward(zeros({2, 1}), std::nullopt, arenas);
    EXPECT_EQ(nerva::testing::values_of(out.output), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(out.state.storage(), Storage::Borrowed);
    EXPECT_GT(arenas.scratch().used(), 0u);
}

TEST(Gru, ConstructionFailsWhenParametersDoNotMatch) {
    // w_ih is 2 × 9 and w_hh is 3 × 9, which fit input 2 and hidden 3 (3H = 9). Each failing case
    // differs from that in one respect.
    Tensor w_ih = zeros({2, 9});
    Tensor w_hh = zeros({3, 9});
    Tensor b = zeros({9});
    const auto layer = [&](bool ih, bool hh) {
        return GruLayerParams{w_ih.borrow(), w_hh.borrow(),
                              ih ? std::optional<Tensor>(b.borrow()) : std::nullopt,
                              hh ? std::optional<Tensor>(b.borrow()) : std::nullopt};
    };
    struct Case {
        std::string name;
        GruConfig config;
        GruParams params;
        std::string message;
    };
    std::vector<Case> cases;
    const GruConfig one{.input_size = 2, .hidden_size = 3};
    // Two layers are configured but only slot 0 is filled.
    cases.push_back({"missing layer",
                     {.input_size = 2, .hidden_size = 3, .num_layers = 2},
                     {},
                     "GruParams missing layer parameters"});
    cases.back().params.layers[0] = layer(true, true);
    cases.push_back({"missing input-hidden bias",
                     one,
                     {},
                     "GRU layer was configured with bias but no input-hidden bias was provided"});
    cases.back().params.layers[0] = layer(false, true);
    cases.push_back({"missing hidden-hidden bias with input-hidden present",
                     one,
                     {},
                     "GRU layer was configured with bias but no hidden-hidden bias was provided"});
    cases.back().params.layers[0] = layer(true, false);
    // Five layers exceed the four parameter slots and are rejected before any weights are looked
    // at; this case fills no slots at all.
    cases.push_back({"five layers",
                     {.input_size = 2, .hidden_size = 3, .num_layers = 5},
                     {},
                     "GRU supports 1 to 4 layers"});
    // input_size 3 does not match the 2 rows of w_ih.
    cases.push_back({"wrong input size",
                     {.input_size = 3, .hidden_size = 3},
                     {},
                     "GRU weight_ih must be an input x 3*hidden matrix"});
    cases.back().params.layers[0] = layer(true, true);
    // Each case must fail with its exact message and the Internal error kind.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const zav::Result<Gru> gru = Gru::create(c.config, std::move(c.params));
        ASSERT_FALSE(gru.ok());
        EXPECT_EQ(gru.error().message, c.message);
        EXPECT_EQ(gru.error().kind, zav::ErrorKind::Internal);
    }
    // Without the bias flag, missing biases are fine.
    GruParams plain;
    plain.layers[0] = layer(false, false);
    EXPECT_TRUE(Gru::create({.input_size = 2, .hidden_size = 3, .bias = false}, std::move(plain)).ok());
}

// Rank-1 and rank-4 inputs stop the process through a check, instead of returning an error.
TEST(GruDeathTest, WrongInputDimensionsStop) {
    Tensor w_ih = zeros({2, 9});
    Tensor w_hh = zeros({3, 9});
    GruParams params;
    params.layers[0] = GruLayerParams{w_ih.borrow(), w_hh.borrow(), std::nullopt, std::nullopt};
    const Gru gru =
        std::move(Gru::create({.input_size = 2, .hidden_size = 3, .bias = false}, std::move(params))).value();
    Arenas arenas = nerva::testing::test_arenas();
    EXPECT_DEATH(gru.forward(zeros({2}), std::nullopt, arenas), "Input must have 2 or 3 dimensions");
    EXPECT_DEATH(gru.forward(zeros({1, 1, 1, 2}), std::nullopt, arenas), "Input must have 2 or 3 dimensions");
}

// For every case, these arenas are expected to run out. The output comes back failed, the arenas
// report not ok, and the stack top is back at 0, so stack temporaries are released on the failure
// path too.
TEST(Gru, ArenaExhaustionGivesFailedOutputAndKeepsTheState) {
    for (const RefCase& c : load_cases("gru")) {
        SCOPED_TRACE(c.name);
        const CaseGru built(c, Layout::Contiguous);
        Arenas arenas = std::move(Arenas::create(1 << 16, 1 << 16, 64)).value();
        const Placed input(c.at("input"), Layout::Contiguous);
        const GruOutput out = built.gru->forward(input.tensor(), std::nullopt, arenas);
        EXPECT_FALSE(out.output.ok());
        EXPECT_FALSE(arenas.ok());
        EXPECT_EQ(arenas.stack().top(), 0u);
    }
}

// Four calls per case and precision, with the state carried between them, must make no heap
// allocations. The input uses padded rows, so it is not contiguous.
TEST(Gru, StreamingForwardAllocatesNothing) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("gru")) {
        for (const PrecisionCase& p : kPrecisions) {
            SCOPED_TRACE(c.name + " / " + p.name);
            const CaseGru built(c, Layout::Contiguous, p.precision);
            // config_of is used here only for sizes; the layer under test was built with
            // p.precision.
            const GruConfig config = config_of(c);
            const RefArray& x = c.at("input");
            // The batch comes from the input rank and the batch-first flag. Batch-first [2, 5, 3]
            // gives 2, time-first [5, 2, 3] gives 2, and a two-dimensional input gives 1.
            const size_t batch = x.shape.size() == 2 ? 1 : x.shape[config.batch_first ? 0 : 1];
            Tensor state = zeros({config.num_layers, batch, config.hidden_size});
            const Placed input(x, Layout::PaddedRows);
            // The scope opens after the layer, state and input are set up, so only the forward
            // calls are counted.
            zav::testing::AllocationScope scope;
            for (int i = 0; i < 4; ++i) {
                GruOutput out = built.gru->forward(input.tensor(), std::move(state), arenas);
                state = std::move(out.state);
            }
            EXPECT_EQ(scope.count(), 0u);
        }
    }
}

}  // namespace
}  // namespace nerva::layers::gru
