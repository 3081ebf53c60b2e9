#include "libs/nerva/packed/weight_precision.h"

#include <cstdlib>

namespace nerva::packed {

WeightPrecision parse_weight_precision(std::optional<std::string_view> value) {
    if (value && *value == "bf16") return WeightPrecision::Bfloat16;
    return WeightPrecision::Float32;
}

WeightPrecision weight_precision_from_environment() {
    // Read while a network is built (configuration time), never on the audio path.
    const char* value = std::getenv(kWeightPrecisionVariable);
    return parse_weight_precision(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace nerva::packed
