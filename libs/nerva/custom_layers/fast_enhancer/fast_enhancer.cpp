/*
 * Builds the fast enhancement network from model records and runs one hop of it. create converts
 * the weights of all three stages in one pass, checks the frequency and window sizes, then builds
 * the encoder, RNN-former and decoder with sizes derived from the same configuration. forward
 * takes every bin but the highest and passes the newest lookahead + 1 frames through the encoder,
 * RNN-former and decoder to get filter taps for each bin. The complex filter then applies those
 * taps to all taps frames, and the result is written into a full-width frame whose highest bin is
 * zero. The RNN-former blocks carry GRU state from hop to hop, and reset clears it.
 */
#include "libs/nerva/custom_layers/fast_enhancer/fast_enhancer.h"

#include <algorithm>
#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/record_params.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::fast_enhancer {

namespace zm = zav::zavmodel;

namespace {

// The three stages' weights, converted from the record in one pass.
struct Converted {
    FastEncoderParams encoder;
    RnnFormerParams rnn_former;
    FastDecoderParams decoder;
};

// Fills the fixed parts first, then walks all kMaxLayers slots of each stage and converts only the
// slots present in the record; absent slots stay empty for the stage create calls to reject.
// Failures are not checked here, because create reads converter.ok() once after the whole pass.
Converted convert(RecordConverter& convert, const zm::FastEnhancerParams& record) {
    Converted out{
        .encoder = {.first_conv = convert.conv_norm_act(record.encoder.first_conv), .enc_layer = {}},
        .rnn_former = {.freq_in = convert.linear(record.rnn_former.freq_in),
                       .freq_out = convert.linear(record.rnn_former.freq_out),
                       .conv_in = convert.conv_norm_act(record.rnn_former.conv_in),
                       .conv_out = convert.conv_norm_act(record.rnn_former.conv_out),
                       .blocks = {}},
        .decoder = {.final_merge = convert.conv_norm_act(record.decoder.final_merge),
                    .upsample = convert.conv_norm_act(record.decoder.upsample),
                    .dec_layer = {}}};
    for (size_t i = 0; i < kMaxLayers; ++i) {
        if (const auto& layer = record.encoder.enc_layer[i])
            out.encoder.enc_layer[i] = convert.conv_norm_act(*layer);
        // Aggregate order must match RnnFormerBlockParams: gru, gru_proj, ffn_in, ffn_out,
        // chan_proj.
        if (const auto& block = record.rnn_former.blocks[i]) {
            out.rnn_former.blocks[i] = RnnFormerBlockParams{
                convert.gru(block->gru), convert.linear(block->gru_proj), convert.linear(block->ffn_in),
                convert.linear(block->ffn_out), convert.linear(block->chan_proj)};
        }
        if (const auto& layer = record.decoder.dec_layer[i]) {
            out.decoder.dec_layer[i] =
                DecoderLayerParams{convert.conv_norm_act(layer->merge), convert.conv_norm_act(layer->conv)};
        }
    }
    return out;
}

}  // namespace

// Validation runs before any conversion, so a bad size returns without touching the records.
zav::Result<FastEnhancer> FastEnhancer::create(const zm::FastEnhancerConfig& config,
                                               const zm::FastEnhancerParams& params) {
    // Narrows the record's 64-bit fields to size_t.
    const auto size = [](uint64_t v) { return static_cast<size_t>(v); };
    // F, the processed bins; for example fft_size 512 gives 256, and the frame has 257 bins.
    const size_t bins_minus_one = size(config.fft_size / 2);
    // fft_size 0 or 1 gives F = 0.
    if (bins_minus_one == 0) return build_error("FastEnhancer fft_size must be at least 2");
    if (config.freq_factor == 0) return build_error("FastEnhancer freq_factor must be non-zero");
    // For example F = 256 with freq_factor 4 gives F' = 64, while freq_factor 3 is rejected.
    if (bins_minus_one % config.freq_factor != 0) {
        return build_error("FastEnhancer freq_factor must divide fft_size / 2");
    }
    // The encoder reads the newest lookahead + 1 frames of the window.
    if (config.taps == 0 || config.taps < config.lookahead + 1) {
        // For example lookahead 2 needs at least 3 frames, which keeps newest = taps - lookahead -
        // 1 in forward from going below zero.
        return build_error("FastEnhancer taps must cover the lookahead frames and the enhanced one");
    }

    RecordConverter converter;
    Converted weights = convert(converter, params);
    // One check covers every conversion made above.
    if (!converter.ok()) return converter.error();

    const Activation activation = activation_of(config.activation);
    const size_t channels = size(config.channels);
    // F', the width passed to the RNN-former.
    const size_t width = bins_minus_one / size(config.freq_factor);
    auto encoder = FastEncoder::create({.channels = channels,
                                        .freq_factor = size(config.freq_factor),
                                        .first_kernel_f = size(config.first_kernel_f),
                                        .enc_layers = size(config.enc_layers),
                                        .enc_kernel_f = size(config.enc_kernel_f),
                                        .lookahead = size(config.lookahead),
                                        .lookahead_layers = size(config.lookahead_layers),
                                        .activation = activation},
                                       std::move(weights.encoder));
    if (!encoder) return std::move(encoder).error();
    auto rnn_former = RnnFormer::create({.channels = channels,
                                         .width = width,
                                         .blocks = size(config.rnn_blocks),
                                         .block = {.channels = size(config.rnn_channels),
                                                   .freq = size(config.rnn_freq),
                                                   .ffn_hidden = size(config.ffn_freq_hidden)}},
                                        std::move(weights.rnn_former));
    if (!rnn_former) return std::move(rnn_former).error();
    // forward reshapes the decoder output as 2 × taps × F, so the decoder is given taps and the
    // sizes that undo the encoder's narrowing.
    auto decoder = FastDecoder::create({.channels = channels,
                                        .dec_layers = size(config.dec_layers),
                                        .enc_layers = size(config.enc_layers),
                                        .dec_kernel_f = size(config.dec_kernel_f),
                                        .taps = size(config.taps),
                                        .freq_factor = size(config.freq_factor),
                                        .first_kernel_f = size(config.first_kernel_f),
                                        .activation = activation},
                                       std::move(weights.decoder));
    if (!decoder) return std::move(decoder).error();
    // Stores bins = F + 1, the full frame width that forward returns.
    return FastEnhancer(bins_minus_one + 1, size(config.taps), size(config.lookahead),
                        std::move(encoder).value(), std::move(rnn_former).value(),
                        std::move(decoder).value());
}

FastEnhancer::FastEnhancer(size_t bins, size_t taps, size_t lookahead, FastEncoder encoder,
                           RnnFormer rnn_former, FastDecoder decoder)
    : bins_(bins),
      taps_(taps),
      lookahead_(lookahead),
      encoder_(std::move(encoder)),
      rnn_former_(std::move(rnn_former)),
      decoder_(std::move(decoder)) {}

Tensor FastEnhancer::forward(const Tensor& window, Arenas& arenas) {
    const auto f = static_cast<int64_t>(bins_ - 1);
    // First frame the encoder reads. For example taps 5 and lookahead 2 give 2, so frames 2, 3 and
    // 4 go in and frame 2 is enhanced.
    const auto newest = static_cast<int64_t>(taps_ - lookahead_ - 1);
    // X: every bin but the highest, all taps frames.
    const Tensor x = view(window, {{0, 1}, {0, 2}, {0, f}, {0, kEnd}});

    Tensor coefficients;  // [1, 2·K, 1, F]: channel c·K + k holds part c of tap k
    {
        // The encoder reads frames K - N - 1 .. K - 1 as [1, 2, N + 1, F].
        const EncoderSkips skips = encoder_.forward(
            permute(view(x, {{0, 1}, {0, 2}, {0, f}, {newest, kEnd}}), {0, 1, 3, 2}, arenas), arenas);
        // The deepest skip s(E); with no encoder layers this is s(0), the first convolution's
        // output. count is at least 1, so the index is valid.
        const Tensor h = rnn_former_.forward(skips.s[skips.count - 1], arenas);
        // The decoder reads h together with every skip.
        coefficients = decoder_.forward(h, skips, arenas);
    }
    // Real/imaginary outer, tap inner: [1, 2, K, F] -> W [1, 2, F, K].
    const auto k = static_cast<int64_t>(taps_);
    // Reshape splits channel c·K + k into [c, k]; the permute puts taps last, so W lines up with
    // x's [1, 2, F, taps] layout for each bin.
    const Tensor w = permute(reshape(std::move(coefficients), {1, 2, k, f}), {0, 1, 3, 2}, arenas);
    // Combines, for each bin, the taps frames of x with their predicted complex taps.
    const Tensor filtered = filter_.forward(x, w, arenas);  // [1, 2, F, 1]

    Tensor frame = arenas.heap_tensor({1, 2, bins_, 1});
    // When either arena allocation failed, nothing is written and a failed tensor of the frame's
    // shape is returned.
    if (!all_ok(filtered, frame)) return Tensor::failed(frame.shape());
    copy(filtered, view(frame, {{0, 1}, {0, 2}, {0, f}, {0, 1}}));
    // The highest bin is never processed.
    frame.data()[bins_ - 1] = 0.0f;
    // The data is indexed as contiguous [1, 2, bins, 1]: the real plane's last bin is at bins - 1
    // and the imaginary plane's at 2·bins - 1; for example 256 and 513 when bins is 257.
    frame.data()[2 * bins_ - 1] = 0.0f;
    return frame;
}

// Only the RNN-former blocks are cleared.
void FastEnhancer::reset() {
    rnn_former_.reset();
}

}  // namespace nerva::custom_layers::fast_enhancer
