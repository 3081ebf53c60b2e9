#include "libs/nerva/custom_layers/fast_enhancer/encoder.h"

#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::fast_enhancer {

using common::Conv2dNormAct;

namespace {

// A contiguous copy of the first frame of a [1, C, T, F] tensor, so that the full-length activation can
// go back to the arena as soon as the next layer has read it.
Tensor first_frame(const Tensor& full, Arenas& arenas) {
    Tensor cut = arenas.heap_tensor({full.dim(0), full.dim(1), 1, full.dim(3)});
    copy(view(full, {{0, kEnd}, {0, kEnd}, {0, 1}, {0, kEnd}}), cut);
    return cut;
}

}  // namespace

zav::Result<FastEncoder> FastEncoder::create(const FastEncoderConfig& config, FastEncoderParams params) {
    if (config.enc_layers > kMaxLayers) return build_error("FastEnhancer has at most 8 encoder layers");
    const size_t c = config.channels;
    auto first_conv = Conv2dNormAct::create({.kernel = {1, config.first_kernel_f},
                                             .in_ch = 2,
                                             .out_ch = c,
                                             .fstride = config.freq_factor,
                                             .activation = config.activation},
                                            std::move(params.first_conv));
    if (!first_conv) return std::move(first_conv).error();
    std::vector<Conv2dNormAct> layers;
    layers.reserve(config.enc_layers);
    for (size_t i = 0; i < config.enc_layers; ++i) {
        if (!params.enc_layer[i]) return build_error("Params should exist");
        const size_t lookahead = i < config.lookahead_layers ? config.lookahead : 0;
        auto layer = Conv2dNormAct::create({.kernel = {lookahead + 1, config.enc_kernel_f},
                                            .in_ch = c,
                                            .out_ch = c,
                                            .lookahead = lookahead,
                                            .activation = config.activation},
                                           std::move(*params.enc_layer[i]));
        if (!layer) return std::move(layer).error();
        layers.push_back(std::move(layer).value());
    }
    return FastEncoder(std::move(first_conv).value(), std::move(layers), config.lookahead_layers);
}

FastEncoder::FastEncoder(Conv2dNormAct first_conv, std::vector<Conv2dNormAct> layers, size_t lookahead_layers)
    : first_conv_(std::move(first_conv)), layers_(std::move(layers)), lookahead_layers_(lookahead_layers) {}

EncoderSkips FastEncoder::forward(const Tensor& input, Arenas& arenas) const {
    EncoderSkips skips;
    skips.count = layers_.size() + 1;
    Tensor full = first_conv_.forward(input, arenas);
    for (size_t i = 0;; ++i) {
        skips.s[i] = first_frame(full, arenas);
        if (i == layers_.size()) break;
        // A layer with a one-frame kernel maps the first frame to the first frame, so from the first such
        // layer on the encoder runs on the cut frame alone.
        full = layers_[i].forward(i < lookahead_layers_ ? full : skips.s[i], arenas);
    }
    return skips;
}

}  // namespace nerva::custom_layers::fast_enhancer
