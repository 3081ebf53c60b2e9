#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zav::dsp {

// Which denominator the Hann window uses (the value is the model files' encoding).
enum class WindowSymmetry : std::uint8_t {
    kPeriodic = 0,   // d = W: the window of a W-periodic sequence; w[0] = 0, w[W-1] > 0.
    kSymmetric = 1,  // d = W - 1: w[i] = w[W-1-i].
};

// Writes a Hann window of `window_size` points, centred in `window` (zeros before and after; the first
// window point lands at floor((window.size() - window_size) / 2)). Computed in 32-bit floats:
// w[i] = 0.5 - 0.5 * cos(2π i / d); the single value 1.0 when window_size = 1.
// Requires 1 <= window_size <= window.size().
void hann_window(WindowSymmetry symmetry, std::size_t window_size, std::span<float> window);

// Weighted overlap-add synthesis window for `analysis` at hop `hop`, including the 1/N of the inverse FFT:
// with s[j] = Σ analysis[i]² over i ≡ j (mod hop), synthesis[i] = analysis[i] / s[i mod hop] / N, or 0
// where s[i mod hop] <= 1e-10. Requires hop <= analysis.size() and synthesis.size() = analysis.size().
void synthesis_window(std::span<const float> analysis, std::size_t hop, std::span<float> synthesis);

}  // namespace zav::dsp
