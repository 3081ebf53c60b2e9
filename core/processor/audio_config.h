#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/base/error.h"

namespace zav {

// Lowest caller sample rate a processor accepts, in Hz.
inline constexpr uint32_t kMinSampleRate = 8000;
// Highest caller sample rate a processor accepts, in Hz.
inline constexpr uint32_t kMaxSampleRate = 192000;
// Largest block size a processor, detector or collector accepts, in frames (2^24: 87 s at 192 kHz).
// Each of the two rings holds block_size + D floats, so one configuration at the limit takes about
// 128 MiB; a block larger than that is not a real-time block, and refusing it keeps every size derived
// from it (ring capacities, their two-lap indices, copies) far from overflow.
inline constexpr std::size_t kMaxBlockSize = std::size_t{1} << 24;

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

// Checks the block size: AudioConfigUnsupported outside 1..kMaxBlockSize.
Status check_block_size(std::size_t block_size);

}  // namespace zav
