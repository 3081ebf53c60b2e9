/*
 * Decodes model metadata records from the compact encoding. Each overload hands its fields to
 * decode_fields in declaration order, so the order on the wire is the field order of the structs
 * in metadata.h. A ModelMetadata is read through decode_variant, which picks one of these
 * overloads from its leading index.
 */
#include "libs/zavmodel/metadata.h"

namespace zav::zavmodel {

void decode(Decoder& decoder, WindowType& out) {
    // The index is checked against the count, so with one window type any value from 1 up fails.
    // The test expects the error message to contain "WindowType".
    out = static_cast<WindowType>(decoder.read_variant_index("WindowType", kWindowTypeCount));
}

void decode(Decoder& decoder, WindowSymmetry& out) {
    out = static_cast<WindowSymmetry>(decoder.read_variant_index("WindowSymmetry", kWindowSymmetryCount));
}

void decode(Decoder& decoder, StftConfig& out) {
    // Read with read_u32 rather than through decode_fields. The test expects a 253-form encoding
    // here to fail with InvalidIntegerType.
    out.sample_rate = decoder.read_u32();
    decode_fields(decoder, out.fft_size, out.window_size, out.window_type, out.window_symmetry, out.hop_size);
}

void decode(Decoder& decoder, VadConfig& out) {
    decode_fields(decoder, out.sensitivity, out.minimum_speech_duration, out.speech_hold_duration);
}

void decode(Decoder& decoder, DynamicOaConfig& out) {
    decode_fields(decoder, out.smoothing_time, out.min_speech_duration, out.speech_hold_duration,
                  out.vad_threshold_low_clip, out.vad_threshold_max, out.max_dry_wet,
                  out.routing_vad_threshold, out.routing_min_duration);
}

void decode(Decoder& decoder, StreamingConfig& out) {
    decode_fields(decoder, out.reserved);
}

void decode(Decoder& decoder, EnhancementMetadata& out) {
    decode_fields(decoder, out.stft, out.lookahead_frames, out.default_enhancement_level,
                  out.enhancement_level_scale, out.vad, out.dynamic_oa);
}

void decode(Decoder& decoder, TseEnhancementMetadata& out) {
    // reserved sits between lookahead_frames and the optional level and must stay there to match
    // the encoding.
    decode_fields(decoder, out.stft, out.lookahead_frames, out.reserved, out.default_enhancement_level,
                  out.enhancement_level_scale, out.vad, out.dynamic_oa);
}

void decode(Decoder& decoder, VadMetadata& out) {
    decode_fields(decoder, out.stft, out.lookahead_frames, out.vad);
}

void decode(Decoder& decoder, AnalysisMetadata& out) {
    decode_fields(decoder, out.stft, out.max_frames, out.min_frames, out.risk_weights, out.streaming);
}

void decode(Decoder& decoder, EnrollmentMetadata& out) {
    decode_fields(decoder, out.stft, out.reserved);
}

}  // namespace zav::zavmodel
