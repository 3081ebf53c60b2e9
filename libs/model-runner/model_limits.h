#pragma once

// The limits a model file's sizes and values must respect before anything is sized from them. A file can
// carry any 64-bit value in each of these fields; the engine refuses at load those it could not honour
// (a buffer it could not allocate, a product that would wrap, a level that would make its mixing produce
// garbage), so that no later step has to.

#include <cstdint>

#include "libs/base/error.h"
#include "libs/zavmodel/container/model_container.h"

namespace zav {

// Native sample rates a model may declare, in Hz: the rates a caller can run at. Every length of the
// model's framing is rescaled by caller rate ÷ model rate, so bounding both rates bounds that factor by 24.
inline constexpr uint32_t kMinModelSampleRate = 8000;
inline constexpr uint32_t kMaxModelSampleRate = 192000;
// Longest FFT, window or hop of a model's framing, in samples at its own rate (1.4 s at 48 kHz). Rescaled
// to any caller rate the lengths stay below 2^24, where float sizes and factors are exact.
inline constexpr uint64_t kMaxFramingLength = uint64_t{1} << 16;
// Longest look-ahead (lookahead_frames × hop_size), in seconds: the pipeline's delay line holds it at the
// caller's rate.
inline constexpr uint64_t kMaxLookaheadSeconds = 10;

// Largest factor a model may apply to the wet share of its mix (enhancement_level_scale, max_dry_wet).
// Above 1 the mix extrapolates past the enhanced signal, which models may want; the bound keeps the mix of
// float audio finite.
inline constexpr float kMaxWetFactor = 16.0f;

// Checks every size, count and level value of `container` that does not depend on its network.
// Errors: ModelInvalid, with a message naming the field, its value and the accepted range.
Status check_model_limits(const zavmodel::ModelContainer& container);

}  // namespace zav
