#include "libs/nerva/custom_layers/titanet/mel_features.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "libs/base/check.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::titanet {

namespace {

// Keeps the logarithm of silent bands finite.
constexpr float kLogFloor = 0x1p-24f;
// ln(10): the logarithm is taken as log10 times this factor.
constexpr float kLn10 = 2.3025851f;
constexpr float kStdFloor = 1e-5f;

}  // namespace

Tensor mel_features(const Tensor& planes, const Tensor& filterbank, Arenas& arenas) {
    ZAV_CHECK(planes.ndim() == 3 && planes.dim(0) == 2, "mel features need [2, bins, frames] planes");
    const size_t bins = planes.dim(1);
    const size_t frames = planes.dim(2);
    const size_t bands = filterbank.dim(filterbank.ndim() - 2);
    Tensor power = arenas.stack_tensor({bins, frames});
    Tensor mel = arenas.heap_tensor({bands, frames});
    if (!all_ok(planes, filterbank, power, mel)) return Tensor::failed(mel.shape());

    for (size_t f = 0; f < bins; ++f) {
        float* row = power.data() + f * frames;
        for (size_t t = 0; t < frames; ++t) {
            const float re = *planes.at({0, f, t});
            const float im = *planes.at({1, f, t});
            // The magnitude is formed first and squared, as the features were defined.
            const float magnitude = std::sqrt(re * re + im * im);
            row[t] = magnitude * magnitude;
        }
    }
    matmul(filterbank, power, mel);

    for (size_t b = 0; b < bands; ++b) {
        float* row = mel.data() + b * frames;
        for (size_t t = 0; t < frames; ++t) row[t] = std::log10(row[t] + kLogFloor) * kLn10;
        if (frames == 1) {
            row[0] = 0.0f;
            continue;
        }
        // Statistics of the differences to the first frame, in double precision: a constant band (silence)
        // then gives exactly zero differences instead of rounding noise that the 1e-5 floor of the
        // deviation would magnify into features of order one.
        const double first = row[0];
        double sum = 0.0;
        for (size_t t = 0; t < frames; ++t) sum += row[t] - first;
        const double offset = sum / static_cast<double>(frames);
        double squares = 0.0;
        for (size_t t = 0; t < frames; ++t) squares += (row[t] - first - offset) * (row[t] - first - offset);
        const auto mean = static_cast<float>(first + offset);
        const auto std_dev =
            static_cast<float>(std::sqrt(squares / static_cast<double>(frames - 1)) + kStdFloor);
        for (size_t t = 0; t < frames; ++t) row[t] = (row[t] - mean) / std_dev;
    }
    return mel;
}

}  // namespace nerva::custom_layers::titanet
