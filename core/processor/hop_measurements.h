#pragma once

#include <cstdint>
#include <span>

namespace zav {

// Measurements accumulated over one processing call.
struct HopMeasurements {
    uint64_t speech_samples = 0;
    uint64_t input_clipping_samples = 0;   // input samples with |x| >= 1
    uint64_t output_clipping_samples = 0;  // mixed (or pure wet, for the linear mix) samples with |x| >= 1
    double signal_energy = 0.0;            // Σ wet² over hops at or above the speech threshold
    double noise_energy = 0.0;             // Σ max(dry² − wet², 0) over the same hops
};

// Samples of `samples` with |x| >= 1.
uint64_t count_clipping(std::span<const float> samples);

}  // namespace zav
