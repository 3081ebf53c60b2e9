/*
 * Counts the overlapping fixed-length segments of a [frames, bins] spectrogram and copies one of
 * them into a zero-padded [1, 1, L, bins] arena image. The two are meant to be used together:
 * indices below count(frames) select real segments, and a larger index yields an all-zero image.
 */
#include "libs/nerva/custom_layers/analysis/spectrogram_segmenter.h"

#include <algorithm>

#include "libs/base/check.h"

namespace nerva::custom_layers::analysis {

size_t SpectrogramSegmenter::count(size_t frames) const {
    if (frames <= length_) return 1;
    // Ceiling division of the frames left after the first segment. For frames 23, L 7, H 3: (23 -
    // 7 + 2) / 3 + 1 = 6 + 1 = 7 segments, starting at 0, 3, …, 18.
    return (frames - length_ + hop_ - 1) / hop_ + 1;
}

Tensor SpectrogramSegmenter::segment(const Tensor& spectrogram, size_t index, Arenas& arenas) const {
    ZAV_CHECK(spectrogram.ndim() == 2 && spectrogram.is_contiguous(), "segments are cut from [frames, bins]");
    const size_t frames = spectrogram.dim(0);
    const size_t bins = spectrogram.dim(1);
    Tensor out = arenas.heap_tensor({1, 1, length_, bins});
    if (!all_ok(spectrogram, out)) return Tensor::failed({1, 1, length_, bins});
    // Clamping to frames keeps frames - first from underflowing below.
    const size_t first = std::min(index * hop_, frames);
    const size_t taken = std::min(length_, frames - first);
    const float* source = spectrogram.data() + first * bins;
    float* destination = out.data();
    std::copy(source, source + taken * bins, destination);
    // Rows past the spectrogram's end are zeroed. For frames 5 and L 8, five rows are copied and
    // three are zeroed.
    std::fill(destination + taken * bins, destination + length_ * bins, 0.0f);
    return out;
}

}  // namespace nerva::custom_layers::analysis
