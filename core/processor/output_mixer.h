#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zav {

// The model's dynamic mixing configuration, durations as 32-bit float seconds.
struct DynamicMixingConfig {
    float smoothing_time = 0.0f;          // S samples of smoothing bring the gain within 1 % of its target
    float min_speech_duration = 0.0f;     // consecutive speech needed to open the gate
    float speech_hold_duration = 0.0f;    // half the length of the sliding decision window
    float vad_threshold_low_clip = 0.0f;  // lower bound of the speech threshold
    float vad_threshold_max = 0.0f;       // speech threshold at enhancement level 1
    float max_dry_wet = 0.0f;             // wet share of the mix at enhancement level 1
    float routing_vad_threshold = 0.0f;   // speech probability that counts towards routing
    float routing_min_duration = 0.0f;    // how long routing needs that probability exceeded
};

// Capacity of the decision window: bounds the per-hop decision work whatever hold time a model asks for.
inline constexpr std::size_t kDecisionWindowCapacity = 600;

// dry_out[i] = level × wet[i] + (1 − level) × dry_out[i]. The spans must have the same length.
void mix_linear(std::span<const float> wet, std::span<float> dry_out, float level);

// Voice-activity-gated wet/dry mixer for models with a dynamic mixing configuration. Per hop the
// pipeline calls update_parameters, decide and mix, in that order. A speech decision opens the gate
// (target gain 1), its absence closes it (target 0); the gain follows the target sample by sample,
// reaching 1 % of the distance after S samples, so the output (wet and dry parts alike) fades rather
// than switches. Built at initialization; the per-hop operations allocate nothing.
class GatedMixer {
  public:
    // State for caller rate `rate` (Hz) and caller hop `hop` (frames), all decisions cleared, gain 0.
    GatedMixer(const DynamicMixingConfig& config, uint32_t rate, std::size_t hop);

    // Derives the wet share and the speech threshold from the raw enhancement level. A threshold move
    // beyond the relative tolerance 2^-18 clears the decision state, so speech must be re-established.
    void update_parameters(float level);
    // Records one hop's speech probability in the decision window and sets the target gain.
    void decide(float probability);
    // wet := gain × (mix × wet + (1 − mix) × dry); then dry_out := wet. The gain advances one step per
    // sample. The spans must have the same length.
    void mix(std::span<float> wet, std::span<float> dry_out);
    // Clears decisions and gain (to 0), as at construction.
    void reset();

    // Current gain applied to the output.
    float gain() const { return gain_; }
    // Gain the smoothing moves towards: 1 while speech is decided, else 0.
    float target_gain() const { return target_gain_; }
    // The latest speech decision.
    bool speech() const { return speech_; }
    // Current speech threshold.
    float threshold() const { return threshold_; }
    // Current wet share of the blend.
    float wet_share() const { return mix_; }
    // V, the number of hops the decision window spans.
    std::size_t window_length() const { return window_length_; }
    // Consecutive speech hops that open the gate at once.
    uint32_t consecutive_needed() const { return consecutive_needed_; }
    // Speech hops within the window that keep the gate open.
    std::size_t window_count_needed() const { return window_count_needed_; }
    // S, the smoothing length in samples.
    int32_t smoothing_samples() const { return smoothing_samples_; }
    // Per-sample smoothing coefficient, 0.01^(1/S).
    float coefficient() const { return coefficient_; }

  private:
    void clear_decisions();

    std::array<bool, kDecisionWindowCapacity> window_{};
    std::size_t position_ = 0;
    std::size_t window_length_;
    uint32_t consecutive_needed_;
    std::size_t window_count_needed_;
    uint32_t consecutive_speech_ = 0;
    float threshold_;
    bool speech_ = false;
    float gain_ = 0.0f;
    float target_gain_ = 0.0f;
    int32_t smoothing_samples_;
    float coefficient_;
    int32_t countdown_ = 0;
    float mix_;
    float max_dry_wet_;
    float vad_threshold_low_clip_;
    float vad_threshold_max_;
};

// The smart routing phase that precedes the gate: while a model has not yet shown speech above the
// routing threshold for more than `limit` consecutive hops, hops are mixed half and half instead of
// gated. Once that happens routing latches off until reset.
class SmartRouting {
  public:
    // Routing with the given threshold and hop limit; `enabled` false means the gate acts from the start.
    SmartRouting(float threshold, uint32_t limit, bool enabled);

    // Counts one hop's probability; true when the hop is still to be routed (mixed half and half),
    // false when routing is disabled or latched (this hop included, when it latches now).
    bool route(float probability);
    // Counter to 0, not latched.
    void reset();

    // Consecutive hops above the threshold.
    uint32_t counter() const { return counter_; }
    // Whether the gate has taken over.
    bool latched() const { return latched_; }

  private:
    float threshold_;
    uint32_t limit_;
    bool enabled_;
    uint32_t counter_ = 0;
    bool latched_ = false;
};

// round(value) half away from zero, converted to u32 saturating at both ends; NaN gives 0.
uint32_t round_to_u32_saturating(float value);

}  // namespace zav
