/*
 * Implements the framing check, configuration and delay arithmetic of StreamFrontEnd. configure
 * must succeed before adapter() is used. It builds a BlockAdapter for the caller's rate and block
 * size, then a VirtualRateStft at that rate, and both must agree on the hop.
 */
#include "core/processor/stream_front_end.h"

#include <utility>

#include "libs/base/check.h"

namespace zav {

Status StreamFrontEnd::check_framing(const dsp::StftSettings& framing) {
    if (framing.fft_size == 0 || framing.hop_size == 0 || framing.hop_size > framing.fft_size ||
        framing.window_size == 0 || framing.window_size > framing.fft_size) {
        return Error{ErrorKind::ModelTypeUnsupported, "model framing needs 1 <= hop, window <= fft_size"};
    }
    return Ok{};
}

StreamFrontEnd::StreamFrontEnd(const FrontEndSettings& settings)
    : settings_(settings), stft_(settings.stft, settings.stft.sample_rate) {}

Status StreamFrontEnd::configure(const AudioConfig& config) {
    // Cleared first, so a failed configure leaves the front end unconfigured. The STFT is only
    // replaced after the adapter succeeds, so it stays at the previous rate.
    configured_ = false;
    auto adapter = BlockAdapter::configure(config, settings_.stft.hop_size, settings_.stft.sample_rate);
    if (!adapter) return std::move(adapter).error();
    adapter_.emplace(std::move(adapter).value());
    stft_ = dsp::VirtualRateStft(settings_.stft, config.sample_rate);
    ZAV_CHECK(stft_.hop_size() == adapter_->hop(), "the pipeline hop must match the block adapter hop");
    configured_ = true;
    return Ok{};
}

BlockAdapter& StreamFrontEnd::adapter() {
    ZAV_CHECK(adapter_.has_value(), "the front end must be configured before processing");
    return *adapter_;
}

void StreamFrontEnd::reset_buffers() {
    if (adapter_) adapter_->reset();
}

std::size_t StreamFrontEnd::algorithmic_delay() const {
    // Worked example with FFT 960 and hop 480 at 48 kHz and look-ahead 2: 960 − 480 + 2 × 480 =
    // 1440 frames.
    return stft_.fft_size() - stft_.hop_size() + settings_.lookahead_frames * stft_.hop_size();
}

}  // namespace zav
