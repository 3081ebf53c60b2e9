/*
 * Builds and runs the convolutional-recurrent analysis network. create checks the configuration
 * and builds six ConvNormBlocks and three adaptive max pools. It derives the per-segment feature
 * count from the shape the third pool leaves after blocks 5 and 6, then builds the GRU and both
 * attention heads on the GRU hidden width. forward cuts the spectrogram into segments and runs
 * each through segment_features into one row of a [1, steps, features] sequence. That sequence
 * passes through the GRU with the stored state, and both heads' outputs fill the ten raw scores.
 * state_ is the only value kept between calls, and reset zeroes it.
 */
#include "libs/nerva/custom_layers/analysis/audio_insight_crnn.h"

#include <algorithm>
#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/record_params.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::analysis {

namespace zm = zav::zavmodel;
using layers::adaptive_max_pool2d::AdaptiveMaxPool2d;

zav::Result<AudioInsightCrnn> AudioInsightCrnn::create(const zm::AudioInsightCrnnConfig& config,
                                                       const zm::AudioInsightCrnnParams& params,
                                                       size_t bins) {
    // A zero hop would never advance the segmenter, and a zero length gives empty segments.
    if (config.segment_len == 0 || config.segment_hop == 0) {
        return build_error("AudioInsightCrnn segment length and hop must be positive");
    }
    // The raw scores hold exactly 3 + 7 values, so the heads must produce those counts.
    if (config.head1_outputs != kFirstHeadOutputs || config.head2_outputs != kSecondHeadOutputs) {
        return build_error("AudioInsightCrnn heads must have 3 and 7 outputs");
    }
    const size_t c1 = static_cast<size_t>(config.conv_channels[0]);
    const size_t c2 = static_cast<size_t>(config.conv_channels[1]);
    const size_t c3 = static_cast<size_t>(config.conv_channels[2]);
    const std::array<size_t, 2> kernel = kernel_of(config.kernel);
    // Half the kernel on each side keeps an odd-kernel, stride-1 convolution length-preserving:
    // kernel 3 pads 1, so a length of 40 stays 40.
    const std::array<size_t, 2> same = {kernel[0] / 2, kernel[1] / 2};
    // The third pool's output size (V, W) is fixed by configuration, so every later shape can be
    // computed here.
    const std::array<size_t, 2> last_pool = kernel_of(config.pool_sizes[2]);

    struct Shape {
        size_t in, out;
        std::array<size_t, 2> kernel, padding;
    };
    // Block 6 spans the W frequency positions the third pool leaves, without frequency padding.
    const std::array<Shape, kBlocks> shapes = {{{1, c1, kernel, same},
                                                {c1, c2, kernel, same},
                                                {c2, c3, kernel, same},
                                                {c3, c3, kernel, same},
                                                {c3, c3, kernel, same},
                                                {c3, c3, {kernel[0], last_pool[1]}, {same[0], 0}}}};
    std::array<std::optional<ConvNormBlock>, kBlocks> built;
    for (size_t b = 0; b < kBlocks; ++b) {
        const Shape& s = shapes[b];
        // All six blocks use ReLU; block b reads the channels block b - 1 writes.
        auto block = ConvNormBlock::create({s.in, s.out, s.kernel, s.padding, Activation::ReLU},
                                           params.conv_blocks[b].conv, params.conv_blocks[b].norm);
        if (!block) return std::move(block).error();
        built[b].emplace(std::move(block).value());
    }
    std::array<std::optional<AdaptiveMaxPool2d>, kPools> pools;
    for (size_t p = 0; p < kPools; ++p) {
        const std::array<size_t, 2> size = kernel_of(config.pool_sizes[p]);
        // An adaptive pool yields the configured size whatever its input size, which is why the
        // shapes after pool 3 do not depend on the segment length.
        auto pool = AdaptiveMaxPool2d::create({.out_height = size[0], .out_width = size[1]});
        if (!pool) return std::move(pool).error();
        pools[p].emplace(std::move(pool).value());
    }
    // Blocks 5 and 6 follow the third pool; odd kernels leave [c3, V, 1].
    const size_t frames5 = built[4]->output_length(0, last_pool[0]);
    const size_t width5 = built[4]->output_length(1, last_pool[1]);
    // Example: pool 3 at (8, 4) with a 3x3 kernel. Block 5 keeps 8 x 4, and block 6 (kernel 3 x 4,
    // padding (1, 0)) gives frames6 = 8 and width6 = 4 - 4 + 1 = 1.
    const size_t frames6 = built[5]->output_length(0, frames5);
    const size_t width6 = built[5]->output_length(1, width5);
    if (bins == 0 || frames6 == 0 || width6 == 0)
        return build_error("AudioInsightCrnn pools leave no values");
    // Per-segment GRU input width. In the example above it is c3 * 8 * 1.
    const size_t features = c3 * frames6 * width6;

    const size_t hidden = static_cast<size_t>(config.gru_hidden);
    RecordConverter convert;
    // The GRU record is converted first, so a conversion error is reported before a zero hidden
    // width.
    auto gru_params = convert.gru(params.gru);
    if (!convert.ok()) return convert.error();
    if (hidden == 0) return build_error("AudioInsightCrnn GRU hidden width must be positive");
    auto gru = layers::gru::Gru::create({.input_size = features,
                                         .hidden_size = hidden,
                                         .num_layers = static_cast<size_t>(config.gru_layers),
                                         .bias = true,
                                         .batch_first = true},
                                        std::move(gru_params));
    if (!gru) return std::move(gru).error();
    // Both heads read the GRU output, whose last axis is the hidden width.
    auto head1 = AttentionPool::create(config.head1_config, params.head1_params, hidden, kFirstHeadOutputs);
    if (!head1) return std::move(head1).error();
    auto head2 = AttentionPool::create(config.head2_config, params.head2_params, hidden, kSecondHeadOutputs);
    if (!head2) return std::move(head2).error();

    return AudioInsightCrnn(SpectrogramSegmenter(static_cast<size_t>(config.segment_len),
                                                 static_cast<size_t>(config.segment_hop)),
                            {std::move(*built[0]), std::move(*built[1]), std::move(*built[2]),
                             std::move(*built[3]), std::move(*built[4]), std::move(*built[5])},
                            {std::move(*pools[0]), std::move(*pools[1]), std::move(*pools[2])}, features,
                            std::move(gru).value(), std::move(head1).value(), std::move(head2).value());
}

// state_ is built from gru_.config() in the initializer list, which works only because gru_ is
// declared, and so initialised, before state_.
AudioInsightCrnn::AudioInsightCrnn(SpectrogramSegmenter segmenter, std::array<ConvNormBlock, kBlocks> blocks,
                                   std::array<AdaptiveMaxPool2d, kPools> pools, size_t features,
                                   layers::gru::Gru gru, AttentionPool head1, AttentionPool head2)
    : segmenter_(segmenter),
      blocks_(std::move(blocks)),
      pools_(std::move(pools)),
      features_(features),
      gru_(std::move(gru)),
      head1_(std::move(head1)),
      head2_(std::move(head2)),
      state_(zeros({gru_.config().num_layers, 1, gru_.config().hidden_size})) {}

// Pools follow blocks 1, 2 and 4; blocks 5 and 6 run on the fixed (V, W) shape that create
// measured, so each result has features_ values.
Tensor AudioInsightCrnn::segment_features(const Tensor& segment, Arenas& arenas) const {
    Tensor x = blocks_[0].forward(segment, arenas);
    x = pool_image(pools_[0], std::move(x), arenas);
    x = blocks_[1].forward(x, arenas);
    x = pool_image(pools_[1], std::move(x), arenas);
    x = blocks_[2].forward(x, arenas);
    x = blocks_[3].forward(x, arenas);
    x = pool_image(pools_[2], std::move(x), arenas);
    x = blocks_[4].forward(x, arenas);
    return blocks_[5].forward(x, arenas);
}

void AudioInsightCrnn::forward(const Tensor& spectrogram, Arenas& arenas, AnalysisRawScores& out) {
    // The number of segments follows from the frame count and the segment length and hop.
    const size_t steps = segmenter_.count(spectrogram.dim(0));
    Tensor sequence = arenas.heap_tensor({1, steps, features_});
    // Segment i fills row i of the sequence. A row whose tensors did not allocate is skipped, and
    // the arenas keep the failure.
    for (size_t i = 0; i < steps; ++i) {
        const Tensor segment = segmenter_.segment(spectrogram, i, arenas);
        const Tensor x = segment_features(segment, arenas);
        // [1, c3, V, 1] is contiguous, so its values in order are channel first: c * V + t.
        if (all_ok(x, sequence)) std::copy_n(x.data(), features_, sequence.data() + i * features_);
    }
    // The state is lent to the GRU, which updates it in place and hands it back.
    layers::gru::GruOutput recurrent = gru_.forward(sequence, std::move(state_), arenas);
    // Storing the returned state makes the next forward continue from this analysis instead of
    // from zeros.
    state_ = std::move(recurrent.state);
    const Tensor first = head1_.forward(recurrent.output, arenas);
    const Tensor second = head2_.forward(recurrent.output, arenas);
    // When an arena ran out, `out` keeps its previous scores.
    if (!all_ok(first, second)) return;
    std::copy_n(first.data(), kFirstHeadOutputs, out.r.begin());
    // The second head fills r3..r9, after the first head's three values.
    std::copy_n(second.data(), kSecondHeadOutputs, out.r.begin() + kFirstHeadOutputs);
}

void AudioInsightCrnn::reset() {
    // Zeroes the existing values in place, so the state keeps its shape [gru_layers, 1,
    // gru_hidden].
    const std::span<float> values = state_.flat();
    std::fill(values.begin(), values.end(), 0.0f);
}

}  // namespace nerva::custom_layers::analysis
