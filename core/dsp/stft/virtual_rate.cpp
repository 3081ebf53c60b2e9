/*
 * Scales a model's STFT framing to a caller's sample rate and runs a caller-rate Stft that
 * exchanges spectra in the model's bin count. virtual_framing derives every length first; the
 * constructor builds the Stft from those lengths. analyze() runs the STFT, then copies the shared
 * bins, scaled, into model_spectrum_ and zeroes the rest. synthesize() scales model_spectrum_ back
 * into the Stft's own spectrum before the inverse, so edits made through spectrum() between the
 * two calls are what gets synthesized. At the model's own rate, spectrum() is the Stft's buffer
 * itself and both steps skip the copy.
 */
#include "core/dsp/stft/virtual_rate.h"

#include <algorithm>
#include <limits>

#include "core/dsp/utils/size_check.h"
#include "libs/base/check.h"

namespace zav::dsp {

namespace {

// floor(caller rate × length / model rate); a 32-bit length times a 32-bit rate fits in 64 bits.
std::size_t scale_length(std::size_t length, std::uint32_t caller_rate, std::uint32_t model_rate) {
    // Lengths are capped at 32 bits so that length × rate cannot overflow the 64-bit product, e.g.
    // 960 × 22050 = 21168000, then / 48000 = 441.
    ZAV_CHECK(length <= std::numeric_limits<std::uint32_t>::max(), "STFT lengths must fit in 32 bits");
    return static_cast<std::size_t>(static_cast<std::uint64_t>(length) * caller_rate / model_rate);
}

}  // namespace

VirtualFraming virtual_framing(const StftSettings& model, std::uint32_t caller_rate) {
    ZAV_CHECK(caller_rate > 0 && model.sample_rate > 0, "sample rates must be > 0");
    VirtualFraming framing{};
    framing.fft_size = scale_length(model.fft_size, caller_rate, model.sample_rate);
    // A very low caller rate truncates N to 0, e.g. 960 × 40 / 48000 = 0.8, which becomes 0.
    ZAV_CHECK(framing.fft_size >= 1, "fft_size at the caller rate must be >= 1");
    // Truncation can halve-round down, e.g. 480 × 22050 / 48000 = 220.5, which gives E = 220.
    framing.hop_size = scale_length(model.hop_size, caller_rate, model.sample_rate);
    ZAV_CHECK(framing.hop_size >= 1 && framing.hop_size <= framing.fft_size,
              "hop_size must be in [1, fft_size]");
    // A scaled window may truncate to 0 (1 × 8000 / 16000) and is raised to 1; it can never exceed
    // N.
    framing.window_size = std::clamp<std::size_t>(
        scale_length(model.window_size, caller_rate, model.sample_rate), 1, framing.fft_size);
    framing.freq_bins = framing.fft_size / 2 + 1;
    framing.model_bins = model.fft_size / 2 + 1;
    // At 16000 Hz against a 960-point model, U = 161 and M = 481, so only C = 161 bins carry data.
    framing.shared_bins = std::min(framing.freq_bins, framing.model_bins);
    // Both lengths are far below 2^24, so the float conversions are exact and each factor is the
    // correctly rounded quotient.
    framing.to_model_factor = static_cast<float>(model.fft_size) / static_cast<float>(framing.fft_size);
    // At 16000 Hz, to_model is 960 / 320 = 3 and from_model is 1/3.
    framing.from_model_factor = static_cast<float>(framing.fft_size) / static_cast<float>(model.fft_size);
    return framing;
}

VirtualRateStft::VirtualRateStft(const StftSettings& model, std::uint32_t caller_rate)
    : framing_(virtual_framing(model, caller_rate)),
      native_(framing_.fft_size == model.fft_size),
      stft_(framing_.fft_size, framing_.window_size, framing_.hop_size, model.window_symmetry),
      model_spectrum_(native_ ? 0 : framing_.model_bins) {}

std::span<std::complex<float>> VirtualRateStft::spectrum() {
    // The same span is the one that analyze() returns and that synthesize() reads.
    return native_ ? stft_.spectrum() : std::span<std::complex<float>>(model_spectrum_);
}

std::span<std::complex<float>> VirtualRateStft::analyze(std::span<const float> hop) {
    ZAV_CHECK_SIZE(hop.size(), framing_.hop_size, "input must be exactly hop_size (");
    const std::span<const std::complex<float>> caller = stft_.analyze(hop);
    // The Stft's own mutable buffer is returned so that the caller's edits land where synthesize()
    // reads them.
    if (native_) return stft_.spectrum();
    const std::size_t shared = framing_.shared_bins;
    const float factor = framing_.to_model_factor;
    for (std::size_t k = 0; k < shared; ++k) model_spectrum_[k] = caller[k] * factor;
    // Model bins above the caller's Nyquist are rewritten to 0 on every call, so edits made there
    // earlier do not persist.
    std::fill(model_spectrum_.begin() + static_cast<std::ptrdiff_t>(shared), model_spectrum_.end(),
              std::complex<float>{});
    return model_spectrum_;
}

void VirtualRateStft::synthesize(std::span<float> hop) {
    ZAV_CHECK_SIZE(hop.size(), framing_.hop_size, "output must be exactly hop_size (");
    if (!native_) {
        // Model bins from C to M are dropped here. Caller bins from C to U are zeroed, e.g. bins
        // 481..960 at 96000 Hz.
        const std::span<std::complex<float>> caller = stft_.spectrum();
        const std::size_t shared = framing_.shared_bins;
        const float factor = framing_.from_model_factor;
        for (std::size_t k = 0; k < shared; ++k) caller[k] = model_spectrum_[k] * factor;
        std::fill(caller.begin() + static_cast<std::ptrdiff_t>(shared), caller.end(), std::complex<float>{});
    }
    stft_.synthesize(hop);
}

void VirtualRateStft::analyze(std::span<const float> hop, std::span<std::complex<float>> spectrum) {
    ZAV_CHECK_SIZE(spectrum.size(), framing_.model_bins, "spectrum must be exactly spectrum_size (");
    const std::span<const std::complex<float>> bins = analyze(hop);
    std::copy(bins.begin(), bins.end(), spectrum.begin());
}

void VirtualRateStft::synthesize(std::span<const std::complex<float>> spectrum, std::span<float> hop) {
    ZAV_CHECK_SIZE(spectrum.size(), framing_.model_bins, "spectrum must be exactly spectrum_size (");
    // this-> is required because the parameter named spectrum hides the member function.
    const std::span<std::complex<float>> bins = this->spectrum();
    std::copy(spectrum.begin(), spectrum.end(), bins.begin());
    synthesize(hop);
}

}  // namespace zav::dsp
