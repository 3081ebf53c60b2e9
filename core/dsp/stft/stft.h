#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "core/dsp/stft/real_fft.h"
#include "core/dsp/stft/window.h"

namespace zav::dsp {

// Windowed short-time analysis and weighted overlap-add synthesis at one sample rate.
//
// With N the FFT size, E the hop and U = N/2 + 1 bins: each analyze() shifts E new samples into an
// N-sample frame, windows it with a Hann window and returns its U-bin spectrum; each synthesize()
// inverse-transforms U bins, applies the synthesis window, overlap-adds and returns E samples. Analysis
// followed by synthesis of the unchanged spectrum returns the input delayed by N - E samples wherever
// the window's overlap sum at the hop phase is above 1e-10.
//
// Spectra are spans of std::complex<float> (re, im interleaved in memory). The spectrum lives in the FFT's
// own buffer, so a caller that changes it in place between analyze and synthesize costs no copies.
// Construction allocates and plans the FFTs; analyze, synthesize and reset allocate nothing.
class Stft {
  public:
    // Aborts unless 1 <= hop_size <= fft_size and 1 <= window_size <= fft_size.
    Stft(std::size_t fft_size, std::size_t window_size, std::size_t hop_size, WindowSymmetry symmetry);

    // Takes exactly hop_size() new samples; returns the spectrum of the newest frame (freq_bins() values)
    // in the STFT's own buffer, spectrum(). A caller may change it in place and synthesize it from there.
    std::span<std::complex<float>> analyze(std::span<const float> hop);
    // Synthesizes spectrum() (freq_bins() values, consumed) into the next hop_size() output samples. The
    // imaginary parts of bin 0 and, for even fft_size(), of the last bin are ignored: those bins are real
    // in any real signal.
    void synthesize(std::span<float> hop);
    // As analyze(hop), writing the spectrum into `spectrum` instead.
    void analyze(std::span<const float> hop, std::span<std::complex<float>> spectrum);
    // As synthesize(hop), taking the spectrum from `spectrum`.
    void synthesize(std::span<const std::complex<float>> spectrum, std::span<float> hop);
    // The spectrum buffer analyze() fills and synthesize() consumes (freq_bins() values).
    std::span<std::complex<float>> spectrum() { return fft_.spectrum(); }
    // Zeroes the input frame and the overlap tail, as after construction.
    void reset();

    // E, samples per hop.
    std::size_t hop_size() const { return hop_size_; }
    // N, the FFT and frame length.
    std::size_t fft_size() const { return fft_.size(); }
    // U = N/2 + 1, the number of spectrum bins.
    std::size_t freq_bins() const { return fft_.bins(); }

  private:
    std::size_t hop_size_;
    std::vector<float> analysis_window_;
    std::vector<float> synthesis_window_;
    // The last N input samples, oldest first.
    std::vector<float> input_frame_;
    // Tail of the previous output frame still to be added, N - E samples.
    std::vector<float> overlap_;
    // Windowed frame / output frame and caller / synthesis spectrum live in the FFT's aligned buffers.
    RealFft fft_;
};

}  // namespace zav::dsp
