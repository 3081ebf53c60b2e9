#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>

namespace zav::dsp {

// The process-wide lock around FFT planning. Creating and destroying plans is not thread-safe in the
// FFT library, so every plan creation and destruction in the process takes this lock (configuration
// time only); executing an existing plan does not.
std::mutex& fft_planner_mutex();

// Unnormalised real-input FFT of one length N (any N >= 1), forward and inverse, planned once at
// construction, on its own aligned buffers:
//
//   forward: time() (N reals) -> spectrum() (N/2 + 1 complex bins)
//   inverse: spectrum()        -> time(); overwrites spectrum()
//
// The inverse reads the bins as the non-redundant half of a Hermitian spectrum, so bin 0 and, for even
// N, bin N/2 must be real. forward() and inverse() allocate nothing and are safe to run concurrently on
// different objects.
class RealFft {
  public:
    // Allocates both buffers (zero-filled) and plans both directions for length `size`.
    explicit RealFft(std::size_t size);

    // Time-domain buffer, size() samples.
    std::span<float> time() { return {time_.get(), size_}; }
    // Frequency-domain buffer, bins() values.
    std::span<std::complex<float>> spectrum() { return {spectrum_.get(), bins()}; }
    // Transform time() into spectrum().
    void forward();
    // Transform spectrum() into time() (scaled by size(), not normalised); spectrum() is clobbered.
    void inverse();

    // Transform length N.
    std::size_t size() const { return size_; }
    // Number of non-redundant bins, N/2 + 1.
    std::size_t bins() const { return size_ / 2 + 1; }

  private:
    struct AlignedFree {
        void operator()(void* buffer) const;
    };
    struct PlanDestroy {
        void operator()(void* plan) const;
    };

    std::size_t size_;
    std::unique_ptr<float, AlignedFree> time_;
    std::unique_ptr<std::complex<float>, AlignedFree> spectrum_;
    std::unique_ptr<void, PlanDestroy> forward_plan_;
    std::unique_ptr<void, PlanDestroy> inverse_plan_;
};

}  // namespace zav::dsp
