/*
 * Builds and runs one Jasper block from its fixed configuration and weight record. create checks
 * presence, then builds a depthwise convolution, a kernel-1 pointwise mix and a batch norm for
 * each sub-block, then squeeze-excite on the output channels and, where configured, a pointwise
 * and norm residual branch. forward chains the sub-blocks, gates the channels with squeeze-excite,
 * adds the residual computed from the block's own input and ends in ReLU.
 */
#include "libs/nerva/custom_layers/titanet/jasper_block.h"

#include <utility>

#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/common/elementwise.h"

namespace nerva::custom_layers::titanet {

using layers::batch_norm::BatchNorm1d;
using layers::conv1d::Conv1d;

namespace {

// A kernel-1 convolution, used to mix channels in the sub-blocks and in the residual branch.
zav::Result<Conv1d> pointwise(size_t in, size_t out, layers::conv1d::Conv1dParams params) {
    return Conv1d::create({.in_channels = in, .out_channels = out, .kernel = 1}, std::move(params));
}

// Every block norm uses kJasperNormEpsilon (1e-3), unlike the 1e-5 of the attentive pooling norm.
zav::Result<BatchNorm1d> norm(size_t channels, const layers::batch_norm::BatchNorm2dParams& params) {
    return BatchNorm1d::create({.channels = channels, .epsilon = kJasperNormEpsilon}, params);
}

}  // namespace

zav::Status JasperBlock::check_present(const JasperBlockConfig& config, const JasperBlockParams& params) {
    // Only the first config.sub_blocks slots are required, and later slots are ignored even when
    // filled.
    for (size_t i = 0; i < config.sub_blocks; ++i) {
        if (!params.sub_blocks[i]) return build_error("Params should exist");
    }
    if (config.residual && !params.residual) return build_error("JasperBlock residual params should exist");
    return zav::Ok{};
}

zav::Result<JasperBlock> JasperBlock::create(const JasperBlockConfig& config, JasperBlockParams params) {
    // Repeating the check lets create refuse missing parts before the optionals below are
    // dereferenced.
    if (const zav::Status present = check_present(config, params); !present) return present.error();
    std::vector<SubBlock> sub_blocks;
    sub_blocks.reserve(config.sub_blocks);
    for (size_t i = 0; i < config.sub_blocks; ++i) {
        JasperConvBlockParams& p = *params.sub_blocks[i];
        // The first sub-block maps in_channels to out_channels and the rest map out_channels to
        // itself, so the depthwise width follows. With kernel 11 and dilation 1 the padding is 5
        // zeros on each side.
        const size_t in = i == 0 ? config.in_channels : config.out_channels;
        // Same length: dilation·(kernel − 1)/2 zeros on each side of the odd kernels.
        auto depthwise = Conv1d::create({.in_channels = in,
                                         .out_channels = in,
                                         .kernel = config.kernel,
                                         .padding = config.dilation * (config.kernel - 1) / 2,
                                         .dilation = config.dilation,
                                         .groups = in},
                                        std::move(p.depthwise));
        if (!depthwise) return std::move(depthwise).error();
        auto mix = pointwise(in, config.out_channels, std::move(p.pointwise));
        if (!mix) return std::move(mix).error();
        auto normalise = norm(config.out_channels, p.norm);
        if (!normalise) return std::move(normalise).error();
        sub_blocks.push_back(
            SubBlock{std::move(depthwise).value(), std::move(mix).value(), std::move(normalise).value()});
    }
    // Squeeze-excite is sized to out_channels because it runs on the last sub-block's output.
    auto squeeze_excite = SqueezeExcite::create(config.out_channels, std::move(params.squeeze_excite));
    if (!squeeze_excite) return std::move(squeeze_excite).error();
    std::optional<Residual> residual;
    if (config.residual) {
        // The residual maps the block input's in_channels to out_channels so that it can be added
        // to y.
        auto mix = pointwise(config.in_channels, config.out_channels, std::move(params.residual->pointwise));
        if (!mix) return std::move(mix).error();
        auto normalise = norm(config.out_channels, params.residual->norm);
        if (!normalise) return std::move(normalise).error();
        residual.emplace(Residual{std::move(mix).value(), std::move(normalise).value()});
    }
    return JasperBlock(std::move(sub_blocks), std::move(squeeze_excite).value(), std::move(residual));
}

Tensor JasperBlock::forward(const Tensor& x, Arenas& arenas) const {
    Tensor y = x.borrow();
    for (size_t i = 0; i < sub_blocks_.size(); ++i) {
        const SubBlock& sub = sub_blocks_[i];
        // ReLU sits only between sub-blocks: the first takes x as given, and the last norm's
        // output reaches squeeze-excite without an activation.
        if (i > 0) activate(y, Activation::ReLU);
        y = sub.pointwise.forward(sub.depthwise.forward(y, arenas), arenas);
        sub.norm.forward_in_place(y);
    }
    // Squeeze-excite scales y in place.
    squeeze_excite_.forward(y, arenas);
    if (residual_) {
        // The residual reads x, the block input rather than y, so x must stay valid through the
        // whole forward.
        const Tensor r = residual_->pointwise.forward(x, arenas);
        residual_->norm.forward_in_place(r);
        common::add_in_place(y, r);
    }
    // The ReLU is applied after the residual sum, so it covers both branches.
    activate(y, Activation::ReLU);
    return y;
}

}  // namespace nerva::custom_layers::titanet
