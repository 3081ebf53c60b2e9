#include "core/dsp/stft/stft.h"

#include <algorithm>

#include "core/dsp/utils/size_check.h"
#include "libs/base/check.h"

namespace zav::dsp {

namespace {

// The framing checks run before any buffer is sized from the values.
std::size_t checked_fft_size(std::size_t fft_size, std::size_t window_size, std::size_t hop_size) {
    ZAV_CHECK(hop_size >= 1 && hop_size <= fft_size, "hop_size must be in [1, fft_size]");
    ZAV_CHECK(window_size >= 1 && window_size <= fft_size, "window_size must be in [1, fft_size]");
    return fft_size;
}

}  // namespace

Stft::Stft(std::size_t fft_size, std::size_t window_size, std::size_t hop_size, WindowSymmetry symmetry)
    : hop_size_(hop_size),
      analysis_window_(checked_fft_size(fft_size, window_size, hop_size)),
      synthesis_window_(fft_size),
      input_frame_(fft_size),
      overlap_(fft_size - hop_size),
      fft_(fft_size) {
    hann_window(symmetry, window_size, analysis_window_);
    synthesis_window(analysis_window_, hop_size, synthesis_window_);
}

std::span<std::complex<float>> Stft::analyze(std::span<const float> hop) {
    ZAV_CHECK_SIZE(hop.size(), hop_size_, "input must be exactly hop_size (");
    //   input frame: [ oldest ... | E new ]  <- shifted left by E each hop
    // One pass shifts the frame and windows it into the FFT input; reading ahead of the writes keeps the
    // in-place shift correct.
    const std::size_t kept = input_frame_.size() - hop_size_;
    float* const frame = input_frame_.data();
    const float* const window = analysis_window_.data();
    float* const time = fft_.time().data();
    for (std::size_t i = 0; i < kept; ++i) {
        const float sample = frame[i + hop_size_];
        frame[i] = sample;
        time[i] = sample * window[i];
    }
    for (std::size_t i = 0; i < hop_size_; ++i) {
        frame[kept + i] = hop[i];
        time[kept + i] = hop[i] * window[kept + i];
    }
    fft_.forward();
    return fft_.spectrum();
}

void Stft::analyze(std::span<const float> hop, std::span<std::complex<float>> spectrum) {
    ZAV_CHECK(spectrum.size() == freq_bins(), "output must be exactly freq_bins");
    const std::span<const std::complex<float>> bins = analyze(hop);
    std::copy(bins.begin(), bins.end(), spectrum.begin());
}

void Stft::synthesize(std::span<float> hop) {
    ZAV_CHECK_SIZE(hop.size(), hop_size_, "output must be exactly hop_size (");
    const std::span<std::complex<float>> bins = fft_.spectrum();
    // The inverse real FFT needs a real DC term, and for even N a real Nyquist term. For odd N the last
    // bin is an ordinary frequency whose imaginary part carries signal, so it must be kept.
    bins.front().imag(0.0f);
    if (fft_size() % 2 == 0) bins.back().imag(0.0f);
    fft_.inverse();
    //   output frame: [ E samples out (+ overlap) | N - E samples (+ overlap) -> next overlap ]
    // The overlap holds N - E samples, which may be fewer than E (hops longer than half the frame): only
    // the samples it covers take an addition.
    const float* const frame = fft_.time().data();
    const float* const window = synthesis_window_.data();
    float* const overlap = overlap_.data();
    const std::size_t tail = overlap_.size();
    const std::size_t carried_out = std::min(hop_size_, tail);
    for (std::size_t i = 0; i < carried_out; ++i) hop[i] = frame[i] * window[i] + overlap[i];
    for (std::size_t i = carried_out; i < hop_size_; ++i) hop[i] = frame[i] * window[i];
    // The new overlap is written over the old one, reading ahead of the writes.
    const std::size_t carried_on = tail - carried_out;
    for (std::size_t i = 0; i < carried_on; ++i) {
        overlap[i] = frame[hop_size_ + i] * window[hop_size_ + i] + overlap[hop_size_ + i];
    }
    for (std::size_t i = carried_on; i < tail; ++i) overlap[i] = frame[hop_size_ + i] * window[hop_size_ + i];
}

void Stft::synthesize(std::span<const std::complex<float>> spectrum, std::span<float> hop) {
    ZAV_CHECK(spectrum.size() == freq_bins(), "input must be exactly freq_bins");
    std::copy(spectrum.begin(), spectrum.end(), fft_.spectrum().begin());
    synthesize(hop);
}

void Stft::reset() {
    std::fill(input_frame_.begin(), input_frame_.end(), 0.0f);
    std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

}  // namespace zav::dsp
