#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dsp/stft/virtual_rate.h"

namespace zav::dsp::test_data {

// One case written by tests/stft_reference.py: a model framing run at one caller rate, its derived
// values and the NumPy reference signals.
struct StftReferenceCase {
    std::string name;
    StftSettings model;
    std::uint32_t caller_rate;
    std::size_t hops;
    VirtualFraming derived;
    std::vector<float> input;                          // hops × E
    std::vector<float> analysis_window;                // N
    std::vector<float> synthesis_window;               // N
    std::vector<std::complex<float>> analysis;         // hops × M
    std::vector<std::complex<float>> synthesis_input;  // hops × M
    std::vector<float> synthesis_output;               // hops × E
};

// A deterministic test signal: a sine of `frequency` cycles per sample (amplitude 0.5) plus uniform
// noise in [-0.2, 0.2) from a linear congruential generator seeded with `seed`.
std::vector<float> test_signal(std::size_t samples, float frequency, std::uint32_t seed);

// Reads every case listed in $ZAV_TEST_DATA_DIR/stft/index.json; aborts the test binary with a message
// when the data is missing (the zav_dsp_stft_reference fixture writes it).
std::vector<StftReferenceCase> load_stft_reference();

}  // namespace zav::dsp::test_data
