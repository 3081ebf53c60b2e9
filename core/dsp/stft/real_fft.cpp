#include "core/dsp/stft/real_fft.h"

#include <fftw3.h>

#include <limits>
#include <memory>

#include "libs/base/check.h"

namespace zav::dsp {

namespace {

// fftwf_plan is a pointer to an incomplete struct; the owners hold it type-erased so the public header
// needs no FFT library include.
fftwf_plan as_plan(void* plan) {
    return static_cast<fftwf_plan>(plan);
}

fftwf_complex* as_fftw(std::complex<float>* bins) {
    // std::complex<float> is layout-compatible with float[2], which is what fftwf_complex is.
    return reinterpret_cast<fftwf_complex*>(bins);
}

template <class T>
T* aligned_zeros(std::size_t count) {
    void* buffer = fftwf_malloc(sizeof(T) * count);
    ZAV_CHECK(buffer != nullptr, "FFT buffer allocation failed");
    std::uninitialized_fill_n(static_cast<T*>(buffer), count, T{});
    return static_cast<T*>(buffer);
}

}  // namespace

std::mutex& fft_planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

void RealFft::AlignedFree::operator()(void* buffer) const {
    fftwf_free(buffer);
}

void RealFft::PlanDestroy::operator()(void* plan) const {
    std::lock_guard<std::mutex> lock(fft_planner_mutex());
    fftwf_destroy_plan(as_plan(plan));
}

RealFft::RealFft(std::size_t size) : size_(size) {
    ZAV_CHECK(size >= 1 && size <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
              "FFT size must be in [1, INT_MAX]");
    time_.reset(aligned_zeros<float>(size_));
    spectrum_.reset(aligned_zeros<std::complex<float>>(bins()));
    const int n = static_cast<int>(size_);
    // FFTW_ESTIMATE plans without timing trial transforms, so construction stays short and the chosen
    // algorithm does not depend on machine load.
    std::lock_guard<std::mutex> lock(fft_planner_mutex());
    forward_plan_.reset(fftwf_plan_dft_r2c_1d(n, time_.get(), as_fftw(spectrum_.get()), FFTW_ESTIMATE));
    inverse_plan_.reset(fftwf_plan_dft_c2r_1d(n, as_fftw(spectrum_.get()), time_.get(), FFTW_ESTIMATE));
    ZAV_CHECK(forward_plan_ != nullptr && inverse_plan_ != nullptr, "FFT planning failed");
}

void RealFft::forward() {
    fftwf_execute_dft_r2c(as_plan(forward_plan_.get()), time_.get(), as_fftw(spectrum_.get()));
}

void RealFft::inverse() {
    fftwf_execute_dft_c2r(as_plan(inverse_plan_.get()), as_fftw(spectrum_.get()), time_.get());
}

}  // namespace zav::dsp
