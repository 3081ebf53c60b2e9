#include "libs/model-runner/model_limits.h"

#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>

namespace zav {
namespace {

// Collects the first violated limit as a ModelInvalid error.
class LimitCheck {
  public:
    // Requires `low <= value <= high` of the integer field `name`.
    void in_range(const char* name, uint64_t value, uint64_t low, uint64_t high) {
        if (failed() || (value >= low && value <= high)) return;
        std::ostringstream text;
        text << name << " " << value << " is outside " << low << ".." << high;
        fail(text.str());
    }

    // Requires an absent value or one in 0..high (NaN and infinities fail).
    void share(const char* name, const std::optional<float>& value, float high) {
        if (failed() || !value || (*value >= 0.0f && *value <= high)) return;
        std::ostringstream text;
        text << name << " " << *value << " is outside 0.." << high;
        fail(text.str());
    }

    // Requires lookahead_frames × hop_size (formed without wrapping) to last at most kMaxLookaheadSeconds.
    void lookahead(uint64_t lookahead_frames, const zavmodel::StftConfig& stft) {
        if (failed()) return;
        const uint64_t limit = kMaxLookaheadSeconds * stft.sample_rate;
        uint64_t samples = 0;
        if (!__builtin_mul_overflow(lookahead_frames, stft.hop_size, &samples) && samples <= limit) return;
        std::ostringstream text;
        text << "lookahead_frames " << lookahead_frames << " of " << stft.hop_size
             << " samples exceeds the look-ahead of " << kMaxLookaheadSeconds << " s (" << limit
             << " samples at " << stft.sample_rate << " Hz)";
        fail(text.str());
    }

    void framing(const zavmodel::StftConfig& stft) {
        in_range("sample_rate", stft.sample_rate, kMinModelSampleRate, kMaxModelSampleRate);
        // Zero lengths, and a hop or window longer than the FFT, are refused where a processor is made.
        in_range("fft_size", stft.fft_size, 0, kMaxFramingLength);
        in_range("window_size", stft.window_size, 0, kMaxFramingLength);
        in_range("hop_size", stft.hop_size, 0, kMaxFramingLength);
    }

    Status result() && {
        if (failed()) return std::move(*error_);
        return Ok{};
    }

  private:
    bool failed() const { return error_.has_value(); }
    void fail(std::string message) { error_ = Error{ErrorKind::ModelInvalid, std::move(message)}; }

    std::optional<Error> error_;
};

}  // namespace

Status check_model_limits(const zavmodel::ModelContainer& container) {
    LimitCheck check;
    std::visit(
        [&check](const auto& metadata) {
            using Metadata = std::decay_t<decltype(metadata)>;
            if constexpr (!std::is_same_v<Metadata, zavmodel::Enhancement48kMetadata>) {
                check.framing(metadata.stft);
            }
            if constexpr (std::is_same_v<Metadata, zavmodel::EnhancementMetadata> ||
                          std::is_same_v<Metadata, zavmodel::TseEnhancementMetadata> ||
                          std::is_same_v<Metadata, zavmodel::VadMetadata>) {
                check.lookahead(metadata.lookahead_frames, metadata.stft);
            }
            // The level is the wet share of the mix, as the level parameter takes it; the scale and the
            // gated mixer's largest share multiply it. A NaN, infinite or negative value there, or a
            // default the level parameter itself would refuse, turns every block into garbage reported
            // as success.
            if constexpr (std::is_same_v<Metadata, zavmodel::EnhancementMetadata> ||
                          std::is_same_v<Metadata, zavmodel::TseEnhancementMetadata>) {
                check.share("default_enhancement_level", metadata.default_enhancement_level, 1.0f);
                check.share("enhancement_level_scale", metadata.enhancement_level_scale, kMaxWetFactor);
                if (metadata.dynamic_oa) {
                    check.share("max_dry_wet", metadata.dynamic_oa->max_dry_wet, kMaxWetFactor);
                }
            }
        },
        container.metadata);
    return std::move(check).result();
}

}  // namespace zav
