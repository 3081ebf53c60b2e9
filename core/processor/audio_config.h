#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/base/error.h"

namespace zav {

// Lowest caller sample rate a processor accepts, in Hz.
inline constexpr uint32_t kMinSampleRate = 8000;
// Highest caller sample rate a processor accepts, in Hz.
inline constexpr uint32_t kMaxSampleRate = 192000;

// The caller's audio stream: what every processor, detector and collector is initialized with.
struct AudioConfig {
    uint32_t sample_rate = 0;          // Hz of the caller's audio
    std::size_t block_size = 0;        // frames per processing call (fixed) or at most (variable)
    bool variable_block_size = false;  // calls may carry fewer frames than block_size
};

// The model hop expressed at `sample_rate`: floor(sample_rate × model_hop ÷ model_rate), formed in 64 bits.
// Requires model_rate > 0.
std::size_t hop_at_rate(uint32_t sample_rate, std::size_t model_hop, uint32_t model_rate);

// The smallest buffering latency D (frames) for which the output ring never holds fewer samples than a
// call takes: hop - 1 for variable blocks; otherwise the largest (k × block_size) mod hop over the
// block phases k = 1 .. hop/gcd - 1, which is 0 when block_size is a multiple of hop and
// hop - gcd(block_size, hop) otherwise. Requires block_size >= 1 and hop >= 1.
std::size_t buffering_latency(std::size_t block_size, std::size_t hop, bool variable_block_size);

// A frame count at `old_rate` expressed at `new_rate`: floor(frames × new_rate ÷ old_rate), exact and free
// of overflow in the intermediate product. Requires old_rate > 0.
uint64_t rescale_frames(uint64_t frames, uint32_t old_rate, uint32_t new_rate);

// Checks the rate range: AudioConfigUnsupported outside kMinSampleRate..kMaxSampleRate.
Status check_sample_rate(uint32_t sample_rate);

}  // namespace zav
