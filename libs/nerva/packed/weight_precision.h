#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nerva::packed {

// How recurrent and linear weights are held for their products; accumulation is float32 either way.
enum class WeightPrecision : uint8_t {
    Float32,   // the weights as stored in the model
    Bfloat16,  // rounded to bfloat16 (nearest, ties to even) when the layer is built: half the bytes
};

// The environment variable that selects the precision when a network is built.
inline constexpr const char* kWeightPrecisionVariable = "ZAV_WEIGHT_PRECISION";

// "float32" and "bf16" name the precisions; anything else (or no value) keeps float32, so a typo can
// never make a network less accurate than the user asked for.
WeightPrecision parse_weight_precision(std::optional<std::string_view> value);

// The precision named by ZAV_WEIGHT_PRECISION at the time of the call.
WeightPrecision weight_precision_from_environment();

// The configured precision, or the environment's when none was configured.
inline WeightPrecision resolve_weight_precision(std::optional<WeightPrecision> configured) {
    return configured ? *configured : weight_precision_from_environment();
}

}  // namespace nerva::packed
