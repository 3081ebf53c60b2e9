#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace zav {

// The most recent S frames of F bins, as networks read them: a real plane then an imaginary plane, each
// F rows (one per bin) of S frames, oldest frame first, in one 64-byte aligned zero-initialised block:
//
//   real plane:  bin 0: [f0 f1 .. fS-1]   imaginary plane:  bin 0: [f0 f1 .. fS-1]
//                bin 1: [f0 f1 .. fS-1]                     bin 1: [f0 f1 .. fS-1]  ...
class FrameWindow {
  public:
    // Byte alignment of the block.
    static constexpr std::size_t kAlignment = 64;

    // A zeroed window of `bins` rows by `frames` frames per plane (at least one float is allocated).
    FrameWindow(std::size_t bins, std::size_t frames);

    // Drops the oldest frame of the first spectrum.size() rows and appends `spectrum` as the newest.
    // Requires frames() > 0 and spectrum.size() <= bins().
    void push(std::span<const std::complex<float>> spectrum);
    // Zeroes every frame.
    void reset();

    // The real plane, bins() × frames() floats.
    std::span<const float> real() const { return {data_.get(), bins_ * frames_}; }
    // The imaginary plane, bins() × frames() floats.
    std::span<const float> imag() const { return {data_.get() + bins_ * frames_, bins_ * frames_}; }
    // F, rows per plane.
    std::size_t bins() const { return bins_; }
    // S, frames per row.
    std::size_t frames() const { return frames_; }

  private:
    struct AlignedDelete {
        void operator()(float* data) const;
    };

    std::size_t bins_;
    std::size_t frames_;
    std::unique_ptr<float[], AlignedDelete> data_;
};

}  // namespace zav
