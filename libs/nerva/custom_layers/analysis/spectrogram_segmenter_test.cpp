/*
 * Checks count and the contents of every segment over cases that include spectrograms shorter than
 * L, exactly L, one frame over L, a hop equal to L, an exact fit and odd sizes. One arena set is
 * reused across all cases.
 */
#include "libs/nerva/custom_layers/analysis/spectrogram_segmenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/nerva/custom_layers/testing/tensor_testing.h"

namespace nerva::custom_layers::analysis {
namespace {

// The size of starts is the expected segment count.
struct SegmentCase {
    std::string name;
    size_t frames;
    size_t length;
    size_t hop;
    std::vector<size_t> starts;  // first frame of every segment
};

// Frame t of the spectrogram holds t + 1 in every bin, so each segment row names its source frame
// (0 for a zero frame past the end).
TEST(SpectrogramSegmenter, SegmentsHoldTheirFramesThenZeros) {
    constexpr size_t kBins = 3;
    const std::vector<SegmentCase> cases = {
        {"fewer_frames_than_L", 5, 8, 4, {0}}, {"frames_eq_L", 8, 8, 4, {0}},
        {"L_plus_1_hop_L", 9, 8, 8, {0, 8}},   {"L_plus_1_hop_4", 9, 8, 4, {0, 4}},
        {"exact_fit", 16, 8, 4, {0, 4, 8}},    {"odd_shapes", 23, 7, 3, {0, 3, 6, 9, 12, 15, 18}},
    };
    Arenas arenas = testing::test_arenas();
    for (const SegmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> values(c.frames * kBins);
        // i / kBins is the frame index, so every bin of frame t holds t + 1.
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i / kBins + 1);
        const Tensor spectrogram = Tensor::borrowed(values.data(), values.size(), {c.frames, kBins});
        const SpectrogramSegmenter segmenter(c.length, c.hop);
        ASSERT_EQ(segmenter.count(c.frames), c.starts.size());
        for (size_t s = 0; s < c.starts.size(); ++s) {
            const Tensor segment = segmenter.segment(spectrogram, s, arenas);
            ASSERT_TRUE(segment.ok());
            ASSERT_EQ(segment.numel(), c.length * kBins);
            for (size_t t = 0; t < c.length; ++t) {
                const size_t source = c.starts[s] + t;
                // Rows mapping at or past c.frames must read zero. In odd_shapes the last segment
                // starts at 18 with L 7, so rows 5 and 6 map to frames 23 and 24 and expect 0.
                const float expected = source < c.frames ? static_cast<float>(source + 1) : 0.0f;
                for (size_t f = 0; f < kBins; ++f) {
                    EXPECT_EQ(*segment.at({0, 0, t, f}), expected) << "segment " << s << " row " << t;
                }
            }
        }
    }
}

}  // namespace
}  // namespace nerva::custom_layers::analysis
