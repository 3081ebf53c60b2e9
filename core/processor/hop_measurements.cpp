/*
 * Counts samples whose magnitude is at least 1, for clipping tallies; NaN samples are never
 * counted.
 */
#include "core/processor/hop_measurements.h"

#include <algorithm>
#include <cmath>

namespace zav {

uint64_t count_clipping(std::span<const float> samples) {
    return static_cast<uint64_t>(
        std::count_if(samples.begin(), samples.end(), [](float x) { return std::fabs(x) >= 1.0f; }));
}

}  // namespace zav
