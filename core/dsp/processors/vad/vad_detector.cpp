/*
 * Converts durations in seconds to whole hop counts and decides speech one hop at a time. The
 * constructor and reconfigure derive the minimum run and the window length from seconds.
 * update_parameters re-derives them from the shared record and clears the decision state when the
 * window or the threshold moves. process then updates a ring of above-threshold flags and a run
 * counter, and publishes each decision to the shared record.
 */
#include "core/dsp/processors/vad/vad_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace zav::dsp {

namespace {

// 2^64 as a float: the first value no 64-bit count holds.
constexpr float kTwoTo64 = 18446744073709551616.0f;
// Relative change of the sensitivity below which the threshold is kept (2^-18).
constexpr float kThresholdTolerance = 3.8146973e-6f;

// `seconds` after a trip through whole seconds and nanoseconds (rounded to the nearest nanosecond)
// and back, summed in single precision as secs + nanos / 1e9. Negative and NaN give 0; values no
// duration holds pass unchanged, to saturate later.
float through_duration(float seconds) {
    if (!(seconds > 0.0f)) return 0.0f;
    // Values of 2^64 or more, infinity included, would overflow the whole-second cast, so they
    // pass on and round_saturating caps them.
    if (seconds >= kTwoTo64) return seconds;
    const double exact = seconds;
    double whole = std::floor(exact);
    // Example: 6e-10 s gives round(0.6) = 1 ns and returns 1e-9, while 4e-10 s returns 0.
    double nanos = std::round((exact - whole) * 1e9);
    if (nanos >= 1e9) {
        whole += 1.0;
        nanos -= 1e9;
    }
    return static_cast<float>(static_cast<uint64_t>(whole)) +
           static_cast<float>(static_cast<uint32_t>(nanos)) / 1e9f;
}

uint64_t round_saturating(float value) {
    if (!(value > 0.0f)) return 0;
    // Halves go away from zero, so 2.5 hops becomes 3.
    const float rounded = std::round(value);
    if (rounded >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rounded);
}

}  // namespace

// Example: 0.025 s at 16000 Hz with hop 160 is 2.5 hops, rounded to 3.
uint64_t seconds_to_hops(float seconds, uint32_t sample_rate, std::size_t hop) {
    return round_saturating(through_duration(seconds) * static_cast<float>(sample_rate) /
                            static_cast<float>(hop));
}

std::size_t hold_window_length(float seconds, uint32_t sample_rate, std::size_t hop) {
    const uint64_t hops = seconds_to_hops(seconds, sample_rate, hop);
    // The hops are capped before doubling, so the length is even and at most 600. At 16000/160,
    // 2.98 s gives 596 flags and 10 s gives 600.
    return 2 * static_cast<std::size_t>(std::min<uint64_t>(hops, VadDetector::kMaxHoldHops));
}

float max_hold_seconds(uint32_t sample_rate, std::size_t hop) {
    return static_cast<float>(VadDetector::kMaxHoldHops) * static_cast<float>(hop) /
           static_cast<float>(sample_rate);
}

VadDetector::VadDetector(const VadDefaults& defaults, uint32_t sample_rate, std::size_t hop)
    : min_speech_hops_(seconds_to_hops(defaults.minimum_speech_duration, sample_rate, hop)),
      hop_(hop),
      sample_rate_(sample_rate),
      threshold_(defaults.sensitivity),
      shared_(Ref<VadShared>::make(defaults, max_hold_seconds(sample_rate, hop))) {
    set_window_length(hold_window_length(defaults.speech_hold_duration, sample_rate, hop));
}

void VadDetector::update_parameters() {
    const VadShared& shared = *shared_;
    const std::size_t length =
        hold_window_length(shared.get_parameter(VadParameter::SpeechHoldDuration), sample_rate_, hop_);
    // Only a changed length resets the ring, because its flags and position belong to the old
    // length.
    if (length != window_length_) {
        set_window_length(length);
        clear_decisions();
    }
    min_speech_hops_ =
        seconds_to_hops(shared.get_parameter(VadParameter::MinimumSpeechDuration), sample_rate_, hop_);
    const float sensitivity = shared.get_parameter(VadParameter::Sensitivity);
    // From threshold 0.5, the value 0.5000003 stays within the tolerance of about 1.9e-6 and is
    // ignored, while 0.500004 replaces it. Each update compares against the kept threshold, so
    // small steps add up until one of them passes.
    const float tolerance = std::max(std::fabs(threshold_), std::fabs(sensitivity)) * kThresholdTolerance;
    // Negated so that a NaN threshold counts as moved and is replaced.
    if (!(std::fabs(sensitivity - threshold_) <= tolerance)) {
        threshold_ = sensitivity;
        clear_decisions();
    }
}

bool VadDetector::process(float probability) {
    const bool above = probability > threshold_;
    // Advancing before the write keeps the position on the latest hop. With length 0 the flag
    // lands in slot 0, outside the counted span.
    position_ = window_length_ == 0 ? 0 : (position_ + 1) % window_length_;
    window_[position_] = above ? 1 : 0;
    const auto flags = std::span<const uint8_t>(window_).first(window_length_);
    const std::size_t count = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), uint8_t{1}));
    if (above) {
        if (consecutive_ != std::numeric_limits<uint64_t>::max()) ++consecutive_;
        // A hop above the threshold ignores the hold: it is speech only once the run reaches the
        // minimum.
        speech_ = consecutive_ >= min_speech_hops_;
    } else {
        consecutive_ = 0;
        // With window length 0 the count is 0 against a needed of 1, so a quiet hop is never held.
        speech_ = count >= needed_;
    }
    shared_->publish(speech_, probability);
    return speech_;
}

void VadDetector::reset() {
    clear_decisions();
    shared_->clear_outputs();
}

void VadDetector::reconfigure(uint32_t sample_rate, std::size_t hop) {
    const float old_rate = static_cast<float>(sample_rate_);
    const float old_hop = static_cast<float>(hop_);
    // These are read before sample_rate_ and hop_ change. Example: 3 hops at 16000/160 are 0.03 s,
    // which is 3.75 hops at 8000/64, rounded to 4.
    const float min_speech_seconds = static_cast<float>(min_speech_hops_) * old_hop / old_rate;
    const float hold_seconds = static_cast<float>(window_length_) * old_hop / 2.0f / old_rate;
    sample_rate_ = sample_rate;
    hop_ = hop;
    min_speech_hops_ = seconds_to_hops(min_speech_seconds, sample_rate, hop);
    set_window_length(hold_window_length(hold_seconds, sample_rate, hop));
    reset();
    shared_->set_max_hold(max_hold_seconds(sample_rate, hop));
}

void VadDetector::set_window_length(std::size_t length) {
    window_length_ = length;
    // Lengths are even, so needed equals the hold in hops. Length 0 gives 1, so an empty window
    // never holds a hop.
    needed_ = std::max<std::size_t>(length / 2, 1);
}

void VadDetector::clear_decisions() {
    consecutive_ = 0;
    speech_ = false;
    // Every slot is zeroed, not only those in use, so no old flag survives a later change of
    // length.
    window_.fill(0);
    position_ = 0;
}

}  // namespace zav::dsp
