#include "libs/nerva/custom_layers/common/elementwise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"

namespace nerva::custom_layers::common {
namespace {

using testing::HostTensor;

TEST(Elementwise, AddScaleAndDivideOverOddLengths) {
    for (size_t n : {1u, 5u, 7u, 11u, 13u, 64u}) {
        SCOPED_TRACE(std::to_string(n) + " elements");
        std::vector<float> a(n), b(n);
        for (size_t i = 0; i < n; ++i) {
            a[i] = static_cast<float>(i) - 3.0f;
            b[i] = 0.5f * static_cast<float>(i);
        }
        const HostTensor x({1, n}, a), y({1, n}, b);
        add_in_place(x.tensor(), y.tensor());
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
    add_in_place(x.tensor(), failed);
    scale_in_place(failed, 2.0f);
    divide_in_place(failed, 2.0f);
    EXPECT_EQ(testing::values_of(x.tensor()), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

}  // namespace
}  // namespace nerva::custom_layers::common
