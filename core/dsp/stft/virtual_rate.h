#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dsp/stft/stft.h"
#include "core/dsp/stft/window.h"

namespace zav::dsp {

// A model's STFT framing, all at the model's own sample rate. The window kind is always Hann.
struct StftSettings {
    std::uint32_t sample_rate;  // m, Hz
    std::size_t fft_size;
    std::size_t window_size;
    std::size_t hop_size;
    WindowSymmetry window_symmetry;
};

// The model framing expressed at a caller rate r, every length scaled by r / m (integer arithmetic,
// truncating) so that frames last as long and bins lie as many hertz apart as at the model rate.
struct VirtualFraming {
    std::size_t fft_size;     // N = floor(r × fft_size / m)
    std::size_t hop_size;     // E = floor(r × hop_size / m)
    std::size_t window_size;  // W = floor(r × window_size / m), clamped to [1, N]
    std::size_t freq_bins;    // U = N/2 + 1
    std::size_t model_bins;   // M = fft_size/2 + 1, the spectrum size the model works on
    std::size_t shared_bins;  // C = min(U, M)
    float to_model_factor;    // fft_size / N
    float from_model_factor;  // N / fft_size
};

// Derives the framing at `caller_rate`. Aborts when a rate is 0, when N would be 0, or when the hop does
// not land in [1, N].
VirtualFraming virtual_framing(const StftSettings& model, std::uint32_t caller_rate);

// STFT at the caller's rate exchanging model-rate spectra: analyze() hands the model M bins whose bin k
// means the same frequency as in training (caller bins scaled by fft_size / N, bins above the lower
// Nyquist zero); synthesize() takes M model bins back (scaled by N / fft_size, caller bins above the
// shared range zero). Spectra are spans of std::complex<float>. At the model's own rate (N = fft_size)
// the scaling is the identity, so the model spectrum is the FFT's own buffer and nothing is copied.
// Construction allocates and plans; analyze, synthesize and reset allocate nothing.
class VirtualRateStft {
  public:
    // Builds the caller-rate STFT for `model` framing at `caller_rate` (checks as virtual_framing).
    VirtualRateStft(const StftSettings& model, std::uint32_t caller_rate);

    // Takes exactly hop_size() new samples; returns the spectrum_size() model bins in spectrum(), which
    // a caller may change in place and synthesize from there.
    std::span<std::complex<float>> analyze(std::span<const float> hop);
    // Synthesizes the model bins in spectrum() (consumed) into the next hop_size() output samples.
    void synthesize(std::span<float> hop);
    // As analyze(hop), writing the model bins into `spectrum` (spectrum_size() values) instead.
    void analyze(std::span<const float> hop, std::span<std::complex<float>> spectrum);
    // As synthesize(hop), taking the model bins from `spectrum` (spectrum_size() values).
    void synthesize(std::span<const std::complex<float>> spectrum, std::span<float> hop);
    // Zeroes the input frame and the overlap tail, as after construction.
    void reset() { stft_.reset(); }

    // The model-rate spectrum analyze() fills and synthesize() consumes (spectrum_size() values).
    std::span<std::complex<float>> spectrum();
    // E, samples per hop at the caller rate.
    std::size_t hop_size() const { return framing_.hop_size; }
    // N, frame length at the caller rate.
    std::size_t fft_size() const { return framing_.fft_size; }
    // M, the number of model bins exchanged with the model.
    std::size_t spectrum_size() const { return framing_.model_bins; }
    // All derived values.
    const VirtualFraming& framing() const { return framing_; }

  private:
    VirtualFraming framing_;
    // Whether the caller rate frames exactly as the model rate (N = fft_size, both factors 1).
    bool native_;
    Stft stft_;
    // M model bins between the model and the STFT; empty at the model's own rate.
    std::vector<std::complex<float>> model_spectrum_;
};

}  // namespace zav::dsp
