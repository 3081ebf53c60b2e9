#pragma once

#include <cstddef>

#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::analysis {

// Cuts a magnitude spectrogram into overlapping segments of a fixed number of frames:
//
//   frames:     0 1 2 3 4 5 6 7 8 9
//   segment 0:  [0 1 2 3]                  L = 4, H = 3
//   segment 1:        [3 4 5 6]
//   segment 2:              [6 7 8 9]
//
// A spectrogram of at most L frames is one segment; otherwise there are ceil((frames - L) / H) + 1, and
// frames past the end of the last one are zeros.
class SpectrogramSegmenter {
  public:
    // Segments of `length` frames (L) starting `hop` frames apart (H); both positive.
    SpectrogramSegmenter(size_t length, size_t hop) : length_(length), hop_(hop) {}

    // Number of segments of a spectrogram of `frames` frames.
    size_t count(size_t frames) const;
    // Segment `index` of `spectrogram` [frames, bins] as an image [1, 1, L, bins] from the heap arena.
    Tensor segment(const Tensor& spectrogram, size_t index, Arenas& arenas) const;

    // L.
    size_t length() const { return length_; }

  private:
    size_t length_;
    size_t hop_;
};

}  // namespace nerva::custom_layers::analysis
