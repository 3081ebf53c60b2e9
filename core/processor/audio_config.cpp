#include "core/processor/audio_config.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "libs/base/check.h"

namespace zav {

std::size_t hop_at_rate(uint32_t sample_rate, std::size_t model_hop, uint32_t model_rate) {
    ZAV_CHECK(model_rate > 0, "model sample rate must be > 0");
    // Split so that the product never overflows: (hop mod rate) × sample_rate < 2^64.
    return model_hop / model_rate * sample_rate + model_hop % model_rate * sample_rate / model_rate;
}

std::size_t buffering_latency(std::size_t block_size, std::size_t hop, bool variable_block_size) {
    ZAV_CHECK(block_size >= 1 && hop >= 1, "block size and hop must be at least 1");
    if (variable_block_size) return hop - 1;
    // L = block_size × hop ÷ g is the first common multiple, so the number of phases to inspect is
    // n = ceil((L - block_size) ÷ block_size) = hop ÷ g - 1. The phase (k × block_size) mod hop is
    // advanced by addition so that no product can overflow.
    const std::size_t phases = hop / std::gcd(block_size, hop) - 1;
    const std::size_t step = block_size % hop;
    std::size_t phase = 0;
    std::size_t latency = 0;
    for (std::size_t k = 1; k <= phases; ++k) {
        phase = phase >= hop - step ? phase - (hop - step) : phase + step;
        latency = std::max(latency, phase);
    }
    return latency;
}

uint64_t rescale_frames(uint64_t frames, uint32_t old_rate, uint32_t new_rate) {
    ZAV_CHECK(old_rate > 0, "sample rate must be > 0");
    // frames = q × old_rate + r, so frames × new ÷ old = q × new + r × new ÷ old with r × new < 2^64.
    return frames / old_rate * new_rate + frames % old_rate * new_rate / old_rate;
}

Status check_sample_rate(uint32_t sample_rate) {
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate) {
        return Error{ErrorKind::AudioConfigUnsupported,
                     "sample rate " + std::to_string(sample_rate) + " Hz is outside 8000..192000 Hz"};
    }
    return Ok{};
}

Status check_block_size(std::size_t block_size) {
    if (block_size == 0 || block_size > kMaxBlockSize) {
        return Error{ErrorKind::AudioConfigUnsupported, "block size " + std::to_string(block_size) +
                                                            " is outside 1.." +
                                                            std::to_string(kMaxBlockSize) + " frames"};
    }
    return Ok{};
}

}  // namespace zav
