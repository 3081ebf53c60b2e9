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
    float* const real_plane = data_.get();
    float* const imag_plane = data_.get() + bins_ * frames_;
    for (std::size_t bin = 0; bin < spectrum.size(); ++bin) {
        float* const row = real_plane + bin * frames_;
        std::copy(row + 1, row + frames_, row);
        row[frames_ - 1] = spectrum[bin].real();
    }
    for (std::size_t bin = 0; bin < spectrum.size(); ++bin) {
        float* const row = imag_plane + bin * frames_;
        std::copy(row + 1, row + frames_, row);
        row[frames_ - 1] = spectrum[bin].imag();
    }
}

void FrameWindow::reset() {
    std::fill_n(data_.get(), std::max<std::size_t>(2 * bins_ * frames_, 1), 0.0f);
}

}  // namespace zav
