/*
 * Checks apply_erb_mask on a hand-worked frame and checks that the 1e-4 floor only lifts values
 * from below.
 */
#include "libs/nerva/custom_layers/dfn/erb_mask.h"

#include <gtest/gtest.h>

#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"

namespace nerva::custom_layers::dfn {
namespace {

using testing::HostTensor;

TEST(ErbMask, FloorsInterpolatesAndScalesBothPlanes) {
    // Bands: {bin 0, bin 1} and {bin 2}. Mask values 0.5 and 0 (raised to 1e-4).
    const HostTensor mask({1, 1, 1, 2}, {0.5f, 0.0f});
    // Band 0 spreads to bins 0 and 1 and band 1 to bin 2, so the gains are {0.5, 0.5, 1e-4}.
    const HostTensor inv({2, 3}, {1, 1, 0, 0, 0, 1});
    const HostTensor frame({1, 2, 1, 3}, {2.0f, 4.0f, 6.0f, -1.0f, 1.0f, 3.0f});
    Arenas arenas = testing::test_arenas();
    apply_erb_mask(mask.tensor(), inv.tensor(), frame.tensor(), arenas);
    EXPECT_EQ(testing::values_of(frame.tensor()),
              (std::vector<float>{1.0f, 2.0f, 6.0f * 1e-4f, -0.5f, 0.5f, 3.0f * 1e-4f}));
    // The stack scratch for the gains has been released after the call.
    EXPECT_EQ(arenas.stack().top(), 0u);
}

TEST(ErbMask, FloorIsOnlyFromBelow) {
    struct Case {
        float value, applied;
    };
    Arenas arenas = testing::test_arenas();
    for (const Case c :
         {Case{-3.0f, 1e-4f}, Case{0.0f, 1e-4f}, Case{5e-5f, 1e-4f}, Case{1e-4f, 1e-4f}, Case{2.5f, 2.5f}}) {
        SCOPED_TRACE(c.value);
        const HostTensor mask({1, 1, 1, 1}, {c.value});
        const HostTensor inv({1, 1}, {1.0f});
        const HostTensor frame({1, 2, 1, 1}, {1.0f, -2.0f});
        apply_erb_mask(mask.tensor(), inv.tensor(), frame.tensor(), arenas);
        EXPECT_EQ(testing::values_of(frame.tensor()), (std::vector<float>{c.applied, -2.0f * c.applied}));
    }
}

}  // namespace
}  // namespace nerva::custom_layers::dfn
