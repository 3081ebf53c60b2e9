#include "core/processor/output_mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "libs/base/check.h"

namespace zav {

namespace {

// Relative tolerance below which a threshold change is ignored (2^-18).
constexpr float kThresholdTolerance = 3.8146973e-6f;

// max(a, b) that propagates NaN, falling back to `a` when the maximum is NaN. This keeps a NaN lower
// clip from poisoning a valid threshold.
float max_or_first(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return a;
    return std::max(a, b);
}

// round(value) to i32, saturating at both ends; NaN gives 0.
int32_t round_to_i32_saturating(float value) {
    if (std::isnan(value)) return 0;
    const float rounded = std::round(value);
    if (rounded >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (rounded <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(rounded);
}

}  // namespace

uint32_t round_to_u32_saturating(float value) {
    if (std::isnan(value)) return 0;
    const float rounded = std::round(value);
    if (rounded <= 0.0f) return 0;
    if (rounded >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(rounded);
}

void mix_linear(std::span<const float> wet, std::span<float> dry_out, float level) {
    ZAV_CHECK(wet.size() == dry_out.size(), "dry and wet slices must have the same length");
    const float dry_share = 1.0f - level;
    for (std::size_t i = 0; i < wet.size(); ++i) dry_out[i] = level * wet[i] + dry_share * dry_out[i];
}

GatedMixer::GatedMixer(const DynamicMixingConfig& config, uint32_t rate, std::size_t hop)
    : max_dry_wet_(config.max_dry_wet),
      vad_threshold_low_clip_(config.vad_threshold_low_clip),
      vad_threshold_max_(config.vad_threshold_max) {
    const auto hops = [&](float seconds) {
        return round_to_u32_saturating(seconds * static_cast<float>(rate) / static_cast<float>(hop));
    };
    const uint64_t hold_hops = hops(config.speech_hold_duration);
    window_length_ = static_cast<std::size_t>(std::min<uint64_t>(2 * hold_hops, kDecisionWindowCapacity));
    consecutive_needed_ = hops(config.min_speech_duration);
    window_count_needed_ = std::max<std::size_t>(window_length_ / 2, 1);
    threshold_ = max_or_first(vad_threshold_max_, vad_threshold_low_clip_);
    smoothing_samples_ = round_to_i32_saturating(config.smoothing_time * static_cast<float>(rate));
    coefficient_ =
        smoothing_samples_ > 0 ? std::pow(0.01f, 1.0f / static_cast<float>(smoothing_samples_)) : 0.0f;
    mix_ = max_dry_wet_;
}

void GatedMixer::update_parameters(float level) {
    mix_ = level * max_dry_wet_;
    const float scaled = std::sqrt(level) * vad_threshold_max_;
    const float candidate = max_or_first(scaled, vad_threshold_low_clip_);
    const float larger = max_or_first(std::fabs(threshold_), std::fabs(candidate));
    if (std::fabs(candidate - threshold_) > larger * kThresholdTolerance) {
        threshold_ = candidate;
        clear_decisions();
    }
}

void GatedMixer::decide(float probability) {
    const bool above = probability > threshold_;
    position_ = window_length_ == 0 ? 0 : (position_ + 1) % window_length_;
    window_[position_] = above;
    const auto window = std::span<const bool>(window_).first(window_length_);
    const auto speech_hops = static_cast<std::size_t>(std::count(window.begin(), window.end(), true));
    if (above) {
        if (consecutive_speech_ < std::numeric_limits<uint32_t>::max()) ++consecutive_speech_;
        speech_ = consecutive_speech_ >= consecutive_needed_;
    } else {
        consecutive_speech_ = 0;
        speech_ = speech_hops >= window_count_needed_;
    }
    target_gain_ = speech_ ? 1.0f : 0.0f;
    countdown_ = smoothing_samples_;
}

void GatedMixer::mix(std::span<float> wet, std::span<float> dry_out) {
    ZAV_CHECK(wet.size() == dry_out.size(), "dry and wet slices must have the same length");
    const float dry_share = 1.0f - mix_;
    for (std::size_t i = 0; i < wet.size(); ++i) wet[i] = mix_ * wet[i] + dry_share * dry_out[i];
    // Without smoothing samples the countdown never runs, which would freeze the gain (at 0 after
    // initialization, muting the output for good); a zero smoothing time is taken to mean an instant gate.
    if (smoothing_samples_ == 0) gain_ = target_gain_;
    for (float& sample : wet) {
        if (countdown_ > 0) {
            --countdown_;
            // The countdown restarts at S every hop, so with S above the hop length the gain only ever
            // approaches its target; with a shorter S it snaps to the target after S samples.
            gain_ =
                countdown_ == 0 ? target_gain_ : gain_ * coefficient_ + (1.0f - coefficient_) * target_gain_;
        }
        sample *= gain_;
    }
    mix_linear(wet, dry_out, 1.0f);
}

void GatedMixer::reset() {
    clear_decisions();
    gain_ = 0.0f;
    target_gain_ = 0.0f;
    countdown_ = 0;
}

void GatedMixer::clear_decisions() {
    consecutive_speech_ = 0;
    speech_ = false;
    window_.fill(false);
    position_ = 0;
}

SmartRouting::SmartRouting(float threshold, uint32_t limit, bool enabled)
    : threshold_(threshold), limit_(limit), enabled_(enabled) {}

bool SmartRouting::route(float probability) {
    if (!enabled_ || latched_) return false;
    if (probability > threshold_) {
        if (counter_ < std::numeric_limits<uint32_t>::max()) ++counter_;
        if (counter_ > limit_) {
            latched_ = true;
            return false;
        }
    } else {
        counter_ = 0;
    }
    return true;
}

void SmartRouting::reset() {
    counter_ = 0;
    latched_ = false;
}

}  // namespace zav
