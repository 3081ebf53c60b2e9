#include "libs/model-runner/frame_window.h"

#include <algorithm>
#include <new>

#include "libs/base/check.h"

namespace zav {

FrameWindow::FrameWindow(std::size_t bins, std::size_t frames) : bins_(bins), frames_(frames) {
    const std::size_t count = std::max<std::size_t>(2 * bins * frames, 1);
    auto* data = static_cast<float*>(::operator new[](count * sizeof(float), std::align_val_t{kAlignment}));
    std::fill_n(data, count, 0.0f);
    data_.reset(data);
}

void FrameWindow::AlignedDelete::operator()(float* data) const {
    ::operator delete[](data, std::align_val_t{kAlignment});
}

void FrameWindow::push(std::span<const std::complex<float>> spectrum) {
    ZAV_CHECK(spectrum.size() <= bins_, "mid > len");
    ZAV_CHECK(frames_ != 0, "chunk size must be non-zero");
    const std::size_t rows = spectrum.size();
    if (rows == 0) return;
    // The pushed rows lie end to end, so moving their whole run one float towards the start shifts
    // every row by one frame in a single pass:
    //
    //   before: [a0 a1 a2 | b0 b1 b2]   after the move: [a1 a2 b0 | b1 b2 b2]
    //
    // Each row's last slot then holds a stale value, which the newest frame overwrites. Rows beyond the
    // pushed ones are outside the run and keep their frames.
    float* const real_plane = data_.get();
    float* const imag_plane = data_.get() + bins_ * frames_;
    const std::size_t run = rows * frames_;
    std::copy(real_plane + 1, real_plane + run, real_plane);
    std::copy(imag_plane + 1, imag_plane + run, imag_plane);
    for (std::size_t bin = 0; bin < rows; ++bin) {
        real_plane[bin * frames_ + frames_ - 1] = spectrum[bin].real();
        imag_plane[bin * frames_ + frames_ - 1] = spectrum[bin].imag();
    }
}

void FrameWindow::reset() {
    std::fill_n(data_.get(), std::max<std::size_t>(2 * bins_ * frames_, 1), 0.0f);
}

}  // namespace zav
