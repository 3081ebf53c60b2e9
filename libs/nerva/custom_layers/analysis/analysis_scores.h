#pragma once

#include <array>
#include <cstddef>

namespace nerva::custom_layers::analysis {

// Outputs of the first pooling head (r0..r2) and of the second (r3..r9).
inline constexpr size_t kFirstHeadOutputs = 3;
inline constexpr size_t kSecondHeadOutputs = 7;

// The ten raw scores of one analysis, first head then second head.
struct AnalysisRawScores {
    std::array<float, kFirstHeadOutputs + kSecondHeadOutputs> r{};
};

}  // namespace nerva::custom_layers::analysis
