/*
 * Covers the name parser's exact matching and the environment lookup. It checks that the variable
 * is read again on each call and that a configured precision overrides it.
 */
#include "libs/nerva/packed/weight_precision.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string_view>

namespace nerva::packed {
namespace {

TEST(WeightPrecision, NamedValuesSelectAndEverythingElseKeepsFloat32) {
    struct Case {
        const char* name;
        std::optional<std::string_view> value;
        WeightPrecision expected;
    };
    // Only the exact lowercase "bf16" selects Bfloat16; a change of case, extra spaces, an empty
    // value and unknown names all keep Float32.
    for (const Case& c : {Case{"unset", std::nullopt, WeightPrecision::Float32},
                          Case{"float32", "float32", WeightPrecision::Float32},
                          Case{"bf16", "bf16", WeightPrecision::Bfloat16},
                          Case{"upper case is not a name", "BF16", WeightPrecision::Float32},
                          Case{"int8 is not offered", "int8", WeightPrecision::Float32},
                          Case{"empty", "", WeightPrecision::Float32},
                          Case{"trailing text", "bf16 ", WeightPrecision::Float32}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_weight_precision(c.value), c.expected);
    }
}

TEST(WeightPrecision, EnvironmentIsReadAtEachCall) {
    // setenv and unsetenv change this process's environment, and the variable is removed again so
    // later tests see it unset.
    ASSERT_EQ(setenv(kWeightPrecisionVariable, "bf16", 1), 0);
    EXPECT_EQ(weight_precision_from_environment(), WeightPrecision::Bfloat16);
    EXPECT_EQ(resolve_weight_precision(std::nullopt), WeightPrecision::Bfloat16);
    // A configured value wins over the environment.
    EXPECT_EQ(resolve_weight_precision(WeightPrecision::Float32), WeightPrecision::Float32);
    ASSERT_EQ(unsetenv(kWeightPrecisionVariable), 0);
    EXPECT_EQ(weight_precision_from_environment(), WeightPrecision::Float32);
    EXPECT_EQ(resolve_weight_precision(WeightPrecision::Bfloat16), WeightPrecision::Bfloat16);
}

}  // namespace
}  // namespace nerva::packed
