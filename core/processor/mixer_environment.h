#pragma once

#include <optional>
#include <string_view>

#include "core/processor/output_mixer.h"

namespace zav {

// Switches read from the environment once, when a pipeline is built. A variable counts as set when it
// holds valid UTF-8 (the empty string included).
struct MixerSwitches {
    bool smart_routing_disabled = false;  // ZAV_DISABLE_SMART_MIXER_ROUTING
    bool skip_postprocessing = false;     // ZAV_SKIP_MODEL_POSTPROCESSING: linear mix even for gated models
};

// Reads ZAV_DISABLE_SMART_MIXER_ROUTING and ZAV_SKIP_MODEL_POSTPROCESSING.
MixerSwitches read_mixer_switches();

// Returns `config` with the ZAV_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP, ZAV_SMOOTH_MIXER_VAD_THRESHOLD_MAX,
// ZAV_SMOOTH_MIXER_MAX_DRY_WET and ZAV_SMOOTH_MIXER_SMOOTHING_TIME overrides applied. A variable that is
// unset, not UTF-8, not a float, or (for the smoothing time) negative, NaN or beyond what a duration
// can hold leaves the model's value in place: initialization must not fail on a stray variable.
DynamicMixingConfig apply_mixer_overrides(DynamicMixingConfig config);

// Parses the whole of `text` as a decimal float: optional sign, then "inf", "infinity" or "nan" in any
// case, or digits with an optional fraction and an optional exponent. Nothing else (no spaces, no hex).
std::optional<float> parse_decimal_float(std::string_view text);

}  // namespace zav
