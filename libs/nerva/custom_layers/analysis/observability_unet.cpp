/*
 * Builds and runs the observability U-Net's encoder path for analysis. create checks that fft_size
 * yields `bins` bins and builds the configured encoder stages, with channels doubling from
 * base_channels. It adds a bottleneck of base << stages channels, a final linear layer mapping the
 * remaining frequency positions to one value, and two attention heads over the deepest channels.
 * forward adds batch and channel axes to the spectrogram and runs the stages and the bottleneck.
 * It then collapses frequency with the final linear layer, transposes to [1, T', C] and writes
 * both heads' outputs into the raw scores.
 */
#include "libs/nerva/custom_layers/analysis/observability_unet.h"

#include <algorithm>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/record_params.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::analysis {

namespace zm = zav::zavmodel;
using layers::linear::Linear;

zav::Result<ObservabilityUnet> ObservabilityUnet::create(const zm::ObservabilityUnetConfig& config,
                                                         const zm::ObservabilityUnetParams& params,
                                                         size_t bins) {
    // A one-sided spectrum of fft_size points has fft_size / 2 + 1 bins, so 512 must pair with 257
    // bins.
    if (config.fft_size / 2 + 1 != bins)
        return build_error("ObservabilityUnet fft_size does not match the model's framing");
    // stages_ has kMaxUnetStages slots.
    if (config.stages > kMaxUnetStages) return build_error("ObservabilityUnet has at most 3 encoder stages");
    if (config.base_channels == 0) return build_error("ObservabilityUnet base channels must be positive");
    if (config.head1_outputs != kFirstHeadOutputs || config.head2_outputs != kSecondHeadOutputs) {
        return build_error("ObservabilityUnet heads must have 3 and 7 outputs");
    }
    const std::array<size_t, 2> kernel = kernel_of(config.kernel);
    const size_t stages = static_cast<size_t>(config.stages);
    const size_t base = static_cast<size_t>(config.base_channels);

    std::array<std::optional<UnetEncoderStage>, kMaxUnetStages> built;
    size_t channels = 1;
    // Tracks the frequency length through each stage so the final linear weight can be checked.
    size_t width = bins;
    for (size_t i = 0; i < stages; ++i) {
        if (!params.encoder.stages[i]) return build_error("Expected encoder stage params");
        // Channels double per stage: base 16 gives 16, 32 and 64.
        const size_t out_ch = base << i;
        auto stage = UnetEncoderStage::create(*params.encoder.stages[i], channels, out_ch, kernel, true);
        if (!stage) return std::move(stage).error();
        width = stage->output_length(1, width);
        built[i].emplace(std::move(stage).value());
        channels = out_ch;
    }
    // One doubling past the last stage: base 16 with three stages gives 128, the width both heads
    // read.
    const size_t deepest = base << stages;
    auto bottleneck = UnetEncoderStage::create(params.bottleneck, channels, deepest, kernel, false);
    if (!bottleneck) return std::move(bottleneck).error();
    width = bottleneck->output_length(1, width);
    // A zero width means the stages consume every frequency position.
    if (width == 0) return build_error("ObservabilityUnet stages leave no frequency positions");

    RecordConverter convert;
    auto linear_params = convert.linear(params.final_linear);
    if (!convert.ok()) return convert.error();
    auto final_linear = Linear::create({.output_size = 1}, std::move(linear_params));
    if (!final_linear) return std::move(final_linear).error();
    // The final linear layer maps the bottleneck's remaining frequency positions to one value, so
    // its input size must equal that width.
    if (final_linear->input_size() != width) {
        return build_error("ObservabilityUnet final linear weight does not fit the bottleneck width");
    }
    auto head1 = AttentionPool::create(config.head1_config, params.head1_params, deepest, kFirstHeadOutputs);
    if (!head1) return std::move(head1).error();
    auto head2 = AttentionPool::create(config.head2_config, params.head2_params, deepest, kSecondHeadOutputs);
    if (!head2) return std::move(head2).error();
    return ObservabilityUnet(std::move(built), std::move(bottleneck).value(), std::move(final_linear).value(),
                             std::move(head1).value(), std::move(head2).value());
}

ObservabilityUnet::ObservabilityUnet(std::array<std::optional<UnetEncoderStage>, kMaxUnetStages> stages,
                                     UnetEncoderStage bottleneck, Linear final_linear, AttentionPool head1,
                                     AttentionPool head2)
    : stages_(std::move(stages)),
      bottleneck_(std::move(bottleneck)),
      final_linear_(std::move(final_linear)),
      head1_(std::move(head1)),
      head2_(std::move(head2)) {}

size_t ObservabilityUnet::output_length(size_t axis, size_t in) const {
    // Empty slots past `stages` are skipped; each built stage transforms the length in turn.
    for (const std::optional<UnetEncoderStage>& stage : stages_) {
        if (stage) in = stage->output_length(axis, in);
    }
    return bottleneck_.output_length(axis, in);
}

bool ObservabilityUnet::accepts_frames(size_t frames) const {
    // Every stage must leave a frame for the next one; a stage's length is 0 once its input is.
    return output_length(0, frames) > 0;
}

void ObservabilityUnet::forward(const Tensor& spectrogram, Arenas& arenas, AnalysisRawScores& out) const {
    // Too few frames would leave a stage with nothing to read.
    ZAV_CHECK(accepts_frames(spectrogram.dim(0)), "ObservabilityUnet needs frames that survive its stages");
    // [T, F] -> [1, 1, T, F], one batch and one channel.
    Tensor x = unsqueeze(unsqueeze(spectrogram.borrow(), 0), 0);
    for (const std::optional<UnetEncoderStage>& stage : stages_) {
        if (stage) x = stage->forward(x, arenas);
    }
    x = bottleneck_.forward(x, arenas);
    // [1, C, T', F'] -> [1, C, T', 1] -> [1, C, T'] -> [1, T', C]
    x = squeeze(final_linear_.forward(x, arenas), -1);
    // The heads read [B, T, D]; here B is 1, T is T' and D is the deepest channel count.
    const Tensor sequence = transpose(x, 1, 2, arenas);
    const Tensor first = head1_.forward(sequence, arenas);
    const Tensor second = head2_.forward(sequence, arenas);
    // When an arena ran out, `out` keeps its previous scores.
    if (!all_ok(first, second)) return;
    std::copy_n(first.data(), kFirstHeadOutputs, out.r.begin());
    std::copy_n(second.data(), kSecondHeadOutputs, out.r.begin() + kFirstHeadOutputs);
}

}  // namespace nerva::custom_layers::analysis
