/*
 * Tests Conv2d against reference cases loaded under the name "conv2d". Each case's input is run in
 * every layout, and the output must match the expected values, live in the heap arena and leave
 * the stack arena empty. The other tests cover output lengths for several strides, the error
 * messages `create` gives for configurations or weights that do not fit, the stop on a 2-D input,
 * the failed output and released arenas when temporaries do not fit, and forward calls that make
 * no allocation. CaseLayer owns each case's placed weights for as long as its layer borrows them.
 */
#include "libs/nerva/layers/conv2d.h"

#include <gtest/gtest.h>

#include <optional>

#include "libs/nerva/tensor_ops.h"
#include "libs/nerva/tests/reference_data.h"
#include "tests/support/allocation_counter.h"

namespace nerva::layers::conv2d {
namespace {

using nerva::testing::kAllLayouts;
using nerva::testing::Layout;
using nerva::testing::layout_name;
using nerva::testing::load_cases;
using nerva::testing::matches;
using nerva::testing::Placed;
using nerva::testing::RefCase;

// Reads a two-element JSON array as a (height, width) pair.
std::array<size_t, 2> pair(const nlohmann::json& j) {
    return {j[0].get<size_t>(), j[1].get<size_t>()};
}

// Copies every geometry field from the case; `activation` stays absent, so the references are
// compared against the plain convolution plus bias.
Conv2dConfig config_of(const RefCase& c) {
    return {.in_channels = c.config["in_channels"],
            .out_channels = c.config["out_channels"],
            .kernel = pair(c.config["kernel"]),
            .stride = pair(c.config["stride"]),
            .padding = pair(c.config["padding"]),
            .dilation = pair(c.config["dilation"]),
            .groups = c.config["groups"]};
}

// The weights of a case, kept alive beside the layer that borrows them.
struct CaseLayer {
    // Placed contiguously because `create` rejects a weight that is not contiguous (see the
    // "non-contiguous weight" case below).
    Placed weight;
    // Placed in the ReversedLast layout, so the layer must read its bias through that layout
    // rather than as plain contiguous memory.
    std::optional<Placed> bias;
    // Stays empty when `create` fails; the reference test asserts it is present before running
    // anything.
    std::optional<Conv2d> layer;

    // `weight` and `bias` are declared before `layer`, so they are built before it and destroyed
    // after it, which keeps the borrowed tensors valid for the layer's whole life.
    explicit CaseLayer(const RefCase& c) : weight(c.at("weight"), Layout::Contiguous) {
        if (c.has("bias")) bias.emplace(c.at("bias"), Layout::ReversedLast);
        Conv2dParams params{weight.borrow(), std::nullopt};
        if (bias) params.bias = bias->borrow();
        zav::Result<Conv2d> built = Conv2d::create(config_of(c), std::move(params));
        // A failure is only recorded here; callers find out through `layer`.
        EXPECT_TRUE(built.ok());
        if (built.ok()) layer.emplace(std::move(built).value());
    }
};

TEST(Conv2d, MatchesReferenceForEveryInputLayout) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("conv2d")) {
        const CaseLayer built(c);
        ASSERT_TRUE(built.layer.has_value()) << c.name;
        for (Layout layout : kAllLayouts) {
            SCOPED_TRACE(c.name + " / " + layout_name(layout));
            const Placed input(c.at("input"), layout);
            // The same layer is reused for every layout, and `arenas` is shared by all cases, so
            // each call must give back its stack temporaries.
            const Tensor out = built.layer->forward(input.tensor(), arenas);
            EXPECT_EQ(out.storage(), Storage::HeapBlock);
            EXPECT_TRUE(matches(out, c.at("expected")));
            EXPECT_EQ(arenas.stack().top(), 0u) << "temporaries must be returned";
        }
    }
    // False if any allocation in any case failed, since a failed allocation turns the arenas'
    // status bad.
    EXPECT_TRUE(arenas.ok());
}

// Output length is (in + 2·padding − dilation·(kernel − 1) − 1) / stride + 1, rounded down. With
// kernel 3 and padding 1: (7 + 2 − 3) / 1 + 1 = 7, (5 + 2 − 3) / 2 + 1 = 3 and (6 + 2 − 3) / 2 + 1
// = 2 + 1 = 3.
TEST(Conv2d, OutputSizes) {
    Tensor weight = zeros({1, 1, 3, 3});
    struct Case {
        const char* name;
        size_t stride;
        size_t in;
        size_t out;
    };
    for (const Case& c : {Case{"kernel 3, padding 1, stride 1 keeps the size", 1, 7, 7},
                          Case{"stride 2 on 5 gives 3", 2, 5, 3}, Case{"stride 2 on 6 gives 3", 2, 6, 3}}) {
        SCOPED_TRACE(c.name);
        const Conv2d conv = std::move(Conv2d::create({.in_channels = 1,
                                                      .out_channels = 1,
                                                      .kernel = {3, 3},
                                                      .stride = {c.stride, c.stride},
                                                      .padding = {1, 1}},
                                                     {weight.borrow(), std::nullopt}))
                                .value();
        EXPECT_EQ(conv.output_length(0, c.in), c.out);
        EXPECT_EQ(conv.output_length(1, c.in), c.out);
    }
}

// Each case breaks one rule. Groups of 3 divide neither 2 nor 4, and zero groups get the same
// message. A zero stride fails, and so does a 3 x 2 kernel against 3 x 3 weights. A 3 x 3 view
// whose rows are 6 apart is refused, and 3 bias values do not fit 4 outputs.
TEST(Conv2d, RejectsConfigurationsThatDoNotFitTheWeights) {
    Tensor weight = zeros({4, 2, 3, 3});
    Tensor bias = zeros({3});
    Tensor strided = zeros({4, 2, 3, 6});
    const Conv2dConfig good{.in_channels = 2, .out_channels = 4, .kernel = {3, 3}};
    struct Case {
        const char* name;
        Conv2dConfig config;
        Tensor weight;
        std::optional<Tensor> bias;
        const char* message;
    };
    std::vector<Case> cases;
    Conv2dConfig groups = good;
    groups.groups = 3;
    cases.push_back({"groups", groups, weight.borrow(), std::nullopt,
                     "Conv2d groups must divide the input and output channels"});
    Conv2dConfig zero_groups = good;
    zero_groups.groups = 0;
    cases.push_back({"zero groups", zero_groups, weight.borrow(), std::nullopt,
                     "Conv2d groups must divide the input and output channels"});
    Conv2dConfig stride = good;
    stride.stride = {0, 1};
    cases.push_back({"zero stride", stride, weight.borrow(), std::nullopt,
                     "Conv2d kernel, stride and dilation must be positive"});
    Conv2dConfig kernel = good;
    kernel.kernel = {3, 2};
    cases.push_back(
        {"kernel", kernel, weight.borrow(), std::nullopt, "Conv2d weight does not match its configuration"});
    // The view keeps the first 3 of 6 columns, so the shape fits but the rows are not contiguous.
    cases.push_back({"non-contiguous weight", good, view(strided, {{0, kEnd}, {0, kEnd}, {0, kEnd}, {0, 3}}),
                     std::nullopt, "Conv2d weight does not match its configuration"});
    cases.push_back(
        {"bias", good, weight.borrow(), bias.borrow(), "Conv2d bias does not match its configuration"});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Moved out because each Case owns its borrowed tensors and `create` takes the params by
        // value.
        const zav::Result<Conv2d> conv = Conv2d::create(c.config, {std::move(c.weight), std::move(c.bias)});
        ASSERT_FALSE(conv.ok());
        EXPECT_EQ(conv.error().message, c.message);
    }
}

TEST(Conv2dDeathTest, WrongInputDimensionsStop) {
    Tensor weight = zeros({1, 1, 1, 1});
    const Conv2d conv = std::move(Conv2d::create({.in_channels = 1, .out_channels = 1, .kernel = {1, 1}},
                                                 {weight.borrow(), std::nullopt}))
                            .value();
    Arenas arenas = nerva::testing::test_arenas();
    // A [1, 5] input has neither 3 nor 4 dimensions.
    EXPECT_DEATH(conv.forward(zeros({1, 5}), arenas), "Conv2D only works for 3D and 4D inputs");
}

TEST(Conv2d, ArenaExhaustionGivesAFailedOutputAndReleasesEverything) {
    for (const RefCase& c : load_cases("conv2d")) {
        const CaseLayer built(c);
        // Room for the output but not for the padded copy or the column matrix.
        Arenas arenas = std::move(Arenas::create(0, 64, 1 << 20)).value();
        SCOPED_TRACE(c.name);
        const Placed input(c.at("input"), Layout::PaddedRows);
        const Tensor out = built.layer->forward(input.tensor(), arenas);
        // `ok()` turns false only when some allocation failed; otherwise the path needed no
        // temporary.
        if (arenas.ok()) {
            // Only the direct 1 x 1 and 1 x 3 paths without padding need no temporary.
            EXPECT_TRUE(matches(out, c.at("expected")));
        } else {
            EXPECT_FALSE(out.ok());
        }
        EXPECT_EQ(arenas.stack().top(), 0u);
        // Each output element is a 4-byte float, so a successful output is the only heap use. A
        // failed forward must also hand back its output block.
        EXPECT_EQ(arenas.heap().used(), out.ok() ? out.numel() * 4 : 0u);
    }
}

// Runs three forward calls per case under an allocation counter, so any heap allocation on a first
// or later call is counted. Outputs and temporaries must come from the arenas.
TEST(Conv2d, ForwardAllocatesNothing) {
    Arenas arenas = nerva::testing::test_arenas();
    for (const RefCase& c : load_cases("conv2d")) {
        SCOPED_TRACE(c.name);
        const CaseLayer built(c);
        const Placed input(c.at("input"), Layout::StridedLast);
        zav::testing::AllocationScope scope;
        for (int i = 0; i < 3; ++i) (void)built.layer->forward(input.tensor(), arenas);
        EXPECT_EQ(scope.count(), 0u);
    }
}

}  // namespace
}  // namespace nerva::layers::conv2d
