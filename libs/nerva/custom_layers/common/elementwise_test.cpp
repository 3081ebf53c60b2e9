/*
 * Checks the in-place element-wise helpers: exact results over several lengths, no change when a
 * failed tensor is involved, and add() returning its first operand's memory or a failure of the
 * right shape.
 */
#include "libs/nerva/custom_layers/common/elementwise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"

namespace nerva::custom_layers::common {
namespace {

using testing::HostTensor;

TEST(Elementwise, AddScaleAndDivideOverOddLengths) {
    // Lengths 1, 5, 7, 11, 13 and 64 exercise the flat loops over short odd counts as well as a
    // longer even one.
    for (size_t n : {1u, 5u, 7u, 11u, 13u, 64u}) {
        SCOPED_TRACE(std::to_string(n) + " elements");
        std::vector<float> a(n), b(n);
        for (size_t i = 0; i < n; ++i) {
            a[i] = static_cast<float>(i) - 3.0f;
            b[i] = 0.5f * static_cast<float>(i);
        }
        const HostTensor x({1, n}, a), y({1, n}, b);
        add_in_place(x.tensor(), y.tensor());
        // The expected values apply the same float operations in the same order, so exact equality
        // holds; for i = 0, −3 + 0 gives −3, then −12, then −1.5.
        std::vector<float> expected(n);
        for (size_t i = 0; i < n; ++i) expected[i] = a[i] + b[i];
        EXPECT_EQ(testing::values_of(x.tensor()), expected);
        scale_in_place(x.tensor(), 4.0f);
        for (float& v : expected) v *= 4.0f;
        EXPECT_EQ(testing::values_of(x.tensor()), expected);
        divide_in_place(x.tensor(), 8.0f);
        for (float& v : expected) v /= 8.0f;
        EXPECT_EQ(testing::values_of(x.tensor()), expected);
    }
}

TEST(Elementwise, FailedTensorsAreLeftAlone) {
    const Tensor failed = Tensor::failed({1, 3});
    const HostTensor x({1, 3}, {1.0f, 2.0f, 3.0f});
    // Adding a failed tensor leaves x as it was, and scaling or dividing a failed tensor is a
    // no-op.
    add_in_place(x.tensor(), failed);
    scale_in_place(failed, 2.0f);
    divide_in_place(failed, 2.0f);
    EXPECT_EQ(testing::values_of(x.tensor()), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(Elementwise, AddReturnsTheSumOrPassesAFailureOn) {
    const HostTensor x({1, 5}, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f});
    const HostTensor y({1, 5}, {0.5f, -1.0f, 0.0f, 2.0f, -5.0f});
    const Tensor sum = add(x.tensor(), y.tensor());
    ASSERT_TRUE(sum.ok());
    EXPECT_EQ(sum.data(), x.tensor().data()) << "the sum is written over the first operand";
    // 1+0.5, 2−1, 3+0, 4+2 and 5−5.
    EXPECT_EQ(testing::values_of(sum), (std::vector<float>{1.5f, 1.0f, 3.0f, 6.0f, 0.0f}));

    struct Case {
        const char* name;
        bool first_ok;
        bool second_ok;
    };
    // A failure in either operand must reach the result.
    for (const Case& c : {Case{"first failed", false, true}, Case{"second failed", true, false}}) {
        SCOPED_TRACE(c.name);
        const HostTensor a({1, 5}, std::vector<float>(5, 1.0f));
        const Tensor out = add(c.first_ok ? a.tensor() : Tensor::failed({1, 5}),
                               c.second_ok ? a.tensor() : Tensor::failed({1, 5}));
        EXPECT_FALSE(out.ok());
        // The failed result still reports five elements, the shape of the first operand.
        EXPECT_EQ(out.numel(), 5u);
    }
}

}  // namespace
}  // namespace nerva::custom_layers::common
