#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/dsp/stft/virtual_rate.h"
#include "core/processor/audio_config.h"
#include "core/processor/block_adapter.h"
#include "libs/base/error.h"

namespace zav {

// The model framing and look-ahead a front end works with.
struct FrontEndSettings {
    dsp::StftSettings stft{};
    std::size_t lookahead_frames = 0;
};

// What every stream handle (processor, detector, collector) puts between the caller's blocks and its
// model:
//
//   caller block ──adapter──► hop at the caller's rate ──analyze──► model-rate spectrum ──► (the handle)
//                                                      ◄─synthesize─ (processors only)
//
// and the delay those add: D frames of block buffering plus P = (N − E) + look-ahead × E of framing.
// Until configure it works at the model's own rate and has no adapter. configure allocates; analyze,
// synthesize, the adapter's hop operations and the resets do not.
class StreamFrontEnd {
  public:
    // ModelTypeUnsupported for a framing whose hop or window is longer than its FFT (or zero). The STFT
    // treats such a framing as a broken invariant and stops the program; the file parses, so it is
    // refused before a front end is made, while a status can still be returned.
    static Status check_framing(const dsp::StftSettings& framing);

    // A front end at the model's own rate; requires a framing check_framing accepts.
    explicit StreamFrontEnd(const FrontEndSettings& settings);

    // Rebuilds the adapter and the STFT for the caller's stream. AudioConfigUnsupported (and not
    // configured) when the configuration is unusable.
    Status configure(const AudioConfig& config);
    // Whether the last configure succeeded.
    bool configured() const { return configured_; }
    // The block adapter; requires configured().
    BlockAdapter& adapter();

    // Analyzes one hop of hop_size() samples into the model-rate spectrum held by the STFT and returns
    // that spectrum, for the model to change in place.
    std::span<std::complex<float>> analyze(std::span<const float> hop) { return stft_.analyze(hop); }
    // Synthesizes the held spectrum (as the model left it) into one hop of hop_size() samples.
    void synthesize(std::span<float> hop) { stft_.synthesize(hop); }
    // Clears the STFT history.
    void reset_history() { stft_.reset(); }
    // Discards the adapter's buffered audio.
    void reset_buffers();

    // E, the hop at the current rate.
    std::size_t hop_size() const { return stft_.hop_size(); }
    // P = (N − E) + look-ahead × E at the current rate.
    std::size_t algorithmic_delay() const;
    // D, the adapter's buffering latency (0 before the first configure).
    std::size_t buffering_latency() const { return adapter_ ? adapter_->buffering_latency() : 0; }
    // The model framing and look-ahead.
    const FrontEndSettings& settings() const { return settings_; }

  private:
    FrontEndSettings settings_;
    std::optional<BlockAdapter> adapter_;
    dsp::VirtualRateStft stft_;
    bool configured_ = false;
};

}  // namespace zav
