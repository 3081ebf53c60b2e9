/*
 * Scores a whole buffer window by window on one collector/analyzer pair. analyze configures the
 * collector for the rate and the model's block size, then runs each window in turn: reset the
 * analyzer, feed every block of the window through feed_window, read one result. window_starts
 * decides where windows begin. A failing status at any step throws StatusError, and the results
 * gathered so far are dropped.
 */
#include "sdk/file_analyzer.h"

#include <algorithm>

#include "sdk/error.h"

namespace zav::sdk {

FileAnalyzer FileAnalyzer::create(const Model& model) {
    return FileAnalyzer(AnalyzerPair::create(model));
}

std::vector<uint64_t> window_starts(uint64_t frames, uint64_t window, uint64_t step) {
    std::vector<uint64_t> starts;
    if (frames <= window) return {0};
    // Example at 16000 Hz: window 80000, step 80000, 200000 frames. last = (200000 - 80000) /
    // 80000 = 1, giving starts 0 and 80000. The 40000 trailing frames get no window of their own.
    const uint64_t last = (frames - window) / step;
    starts.reserve(last + 1);
    for (uint64_t k = 0; k <= last; ++k) starts.push_back(k * step);
    return starts;
}

void FileAnalyzer::feed_window(std::span<const float> audio, uint64_t start, uint64_t window,
                               std::size_t block, std::vector<float>& padded) {
    // Blocks start inside the window; the last one may reach past its end (as audio or as zeros).
    for (uint64_t offset = 0; offset < window; offset += block) {
        const uint64_t at = start + offset;
        const std::size_t available =
            at < audio.size() ? static_cast<std::size_t>(std::min<uint64_t>(audio.size() - at, block)) : 0;
        std::span<const float> fed = padded;
        // A full block is fed straight from `audio` without copying. A short or empty tail is
        // zeroed in `padded` first, so no stale samples from the previous window leak in.
        if (available == block) {
            fed = audio.subspan(static_cast<std::size_t>(at), block);
        } else {
            std::fill(padded.begin(), padded.end(), 0.0f);
            if (available > 0)
                std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), available, padded.begin());
        }
        check(pair_.collector.buffer(fed));
    }
}

std::vector<ZavAnalysisResult> FileAnalyzer::analyze(const Model& model, std::span<const float> audio,
                                                     uint32_t sample_rate,
                                                     std::optional<uint64_t> step_samples) {
    // Computed in 64 bits, so the multiply cannot overflow for any uint32_t rate. A rate of 0
    // gives a window of 0 and is refused just below.
    const uint64_t window = kWindowSeconds * sample_rate;
    const uint64_t step = step_samples.value_or(window);
    if (sample_rate == 0 || step == 0) throw StatusError(ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED);
    const std::size_t block = model.optimal_block_size(sample_rate);
    if (block == 0) throw StatusError(ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED);
    pair_.collector.initialize(sample_rate, block, false);
    // Set only after initialize returns, since initialize throws on failure.
    configured_ = true;

    std::vector<float> padded(block);
    std::vector<ZavAnalysisResult> results;
    for (const uint64_t start : window_starts(audio.size(), window, step)) {
        // Resetting before each window keeps earlier windows' audio and network state out of its
        // score.
        pair_.analyzer.reset();
        feed_window(audio, start, window, block, padded);
        ZavAnalysisResult result{};
        check(pair_.analyzer.analyze_buffered(result));
        results.push_back(result);
    }
    return results;
}

}  // namespace zav::sdk
