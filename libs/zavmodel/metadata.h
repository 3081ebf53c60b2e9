#pragma once

// The model type and its settings: which sample rate and framing the model's front end uses, and the
// defaults it brings for enhancement, voice activity and analysis.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "libs/zavmodel/container/deserialization.h"

namespace zav::zavmodel {

// Analysis window shape; Hann is the only one.
enum class WindowType : uint32_t { Hann };
inline constexpr uint32_t kWindowTypeCount = 1;

// Whether the window is periodic (DFT-even) or symmetric.
enum class WindowSymmetry : uint32_t { Periodic, Symmetric };
inline constexpr uint32_t kWindowSymmetryCount = 2;

// Framing of the model's spectral front end.
struct StftConfig {
    static constexpr std::string_view kTypeName = "StftConfig";
    uint32_t sample_rate = 0;
    uint64_t fft_size = 0;
    uint64_t window_size = 0;
    WindowType window_type = WindowType::Hann;
    WindowSymmetry window_symmetry = WindowSymmetry::Periodic;
    uint64_t hop_size = 0;
};

// The framing every Enhancement48k model uses; such files carry no StftConfig of their own.
inline constexpr StftConfig kEnhancement48kStftConfig{
    .sample_rate = 48000,
    .fft_size = 960,
    .window_size = 960,
    .window_type = WindowType::Hann,
    .window_symmetry = WindowSymmetry::Periodic,
    .hop_size = 480,
};

// Default voice-activity parameters carried by a model.
struct VadConfig {
    static constexpr std::string_view kTypeName = "VadConfig";
    float sensitivity = 0.0f;
    Duration minimum_speech_duration;
    Duration speech_hold_duration;
};

// Dynamic wet/dry mixing settings of the model pipeline.
struct DynamicOaConfig {
    static constexpr std::string_view kTypeName = "DynamicOaConfig";
    Duration smoothing_time;
    Duration min_speech_duration;
    Duration speech_hold_duration;
    float vad_threshold_low_clip = 0.0f;
    float vad_threshold_max = 0.0f;
    float max_dry_wet = 0.0f;
    float routing_vad_threshold = 0.0f;
    Duration routing_min_duration;
};

// Two values carried in analysis metadata and not used by the runtime.
struct StreamingConfig {
    static constexpr std::string_view kTypeName = "StreamingConfig";
    std::array<uint64_t, 2> reserved{};
};

// ModelMetadata::Enhancement.
struct EnhancementMetadata {
    StftConfig stft;
    uint64_t lookahead_frames = 0;
    std::optional<float> default_enhancement_level;
    std::optional<float> enhancement_level_scale;
    std::optional<VadConfig> vad;
    std::optional<DynamicOaConfig> dynamic_oa;
};

// ModelMetadata::TseEnhancement.
struct TseEnhancementMetadata {
    StftConfig stft;
    uint64_t lookahead_frames = 0;
    uint64_t reserved = 0;  // meaning not fixed; kept as stored
    std::optional<float> default_enhancement_level;
    std::optional<float> enhancement_level_scale;
    std::optional<VadConfig> vad;
    std::optional<DynamicOaConfig> dynamic_oa;
};

// ModelMetadata::Vad.
struct VadMetadata {
    StftConfig stft;
    uint64_t lookahead_frames = 0;
    VadConfig vad;
};

// ModelMetadata::Analysis.
struct AnalysisMetadata {
    StftConfig stft;
    uint64_t max_frames = 0;
    uint64_t min_frames = 0;
    std::array<float, 3> risk_weights{};  // w0, w1, w2
    std::optional<StreamingConfig> streaming;
};

// ModelMetadata::Enhancement48k: no fields, framing is kEnhancement48kStftConfig.
struct Enhancement48kMetadata {};

// ModelMetadata::Enrollment.
struct EnrollmentMetadata {
    StftConfig stft;
    std::array<uint64_t, 4> reserved{};  // meaning not fixed; kept as stored
};

// The model type; the alternative index is the encoded variant index.
using ModelMetadata = std::variant<EnhancementMetadata, TseEnhancementMetadata, VadMetadata, AnalysisMetadata,
                                   Enhancement48kMetadata, EnrollmentMetadata>;

// Decoders of the records above, each reading its fields in order. A ModelMetadata is decoded with
// decode_variant(decoder, metadata, "ModelMetadata").
void decode(Decoder& decoder, WindowType& out);
void decode(Decoder& decoder, WindowSymmetry& out);
void decode(Decoder& decoder, StftConfig& out);
void decode(Decoder& decoder, VadConfig& out);
void decode(Decoder& decoder, DynamicOaConfig& out);
void decode(Decoder& decoder, StreamingConfig& out);
void decode(Decoder& decoder, EnhancementMetadata& out);
void decode(Decoder& decoder, TseEnhancementMetadata& out);
void decode(Decoder& decoder, VadMetadata& out);
void decode(Decoder& decoder, AnalysisMetadata& out);
inline void decode(Decoder&, Enhancement48kMetadata&) {}
void decode(Decoder& decoder, EnrollmentMetadata& out);

}  // namespace zav::zavmodel
