#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/titanet/squeeze_excite.h"
#include "libs/nerva/layers/batch_norm.h"
#include "libs/nerva/layers/conv1d.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::titanet {

// Batch norm epsilon of the encoder blocks.
inline constexpr float kJasperNormEpsilon = 1e-3f;
// The record holds at most three sub-blocks per block.
inline constexpr size_t kMaxSubBlocks = 3;

// Shape of one Jasper block (fixed by the architecture).
struct JasperBlockConfig {
    size_t in_channels;
    size_t out_channels;
    size_t sub_blocks;
    size_t kernel;
    size_t dilation;
    bool residual;
};

// Weights of one sub-block: depthwise and pointwise convolutions and their batch norm.
struct JasperConvBlockParams {
    layers::conv1d::Conv1dParams depthwise;
    layers::conv1d::Conv1dParams pointwise;
    layers::batch_norm::BatchNorm2dParams norm;
};

// Weights of the residual branch: pointwise convolution and batch norm.
struct JasperResidualParams {
    layers::conv1d::Conv1dParams pointwise;
    layers::batch_norm::BatchNorm2dParams norm;
};

// Weights of one Jasper block (the first `sub_blocks` slots are used).
struct JasperBlockParams {
    std::array<std::optional<JasperConvBlockParams>, kMaxSubBlocks> sub_blocks;
    SqueezeExciteParams squeeze_excite;
    std::optional<JasperResidualParams> residual;
};

// Sub-blocks (depthwise conv, pointwise conv, batch norm; ReLU between them), squeeze-excite, the
// optional residual branch from the block input, then ReLU. The convolutions run through the GEMM.
class JasperBlock {
  public:
    // Whether every part the configuration needs is present: a missing sub-block fails with "Params should
    // exist", a missing residual branch where the block has one with "JasperBlock residual params should
    // exist".
    static zav::Status check_present(const JasperBlockConfig& config, const JasperBlockParams& params);
    // check_present, then the weights against the configuration.
    static zav::Result<JasperBlock> create(const JasperBlockConfig& config, JasperBlockParams params);

    // x [in_channels, T] -> [out_channels, T] from the heap arena.
    Tensor forward(const Tensor& x, Arenas& arenas) const;

  private:
    struct SubBlock {
        layers::conv1d::Conv1d depthwise;
        layers::conv1d::Conv1d pointwise;
        layers::batch_norm::BatchNorm1d norm;
    };
    struct Residual {
        layers::conv1d::Conv1d pointwise;
        layers::batch_norm::BatchNorm1d norm;
    };

    JasperBlock(std::vector<SubBlock> sub_blocks, SqueezeExcite squeeze_excite,
                std::optional<Residual> residual)
        : sub_blocks_(std::move(sub_blocks)),
          squeeze_excite_(std::move(squeeze_excite)),
          residual_(std::move(residual)) {}

    std::vector<SubBlock> sub_blocks_;
    SqueezeExcite squeeze_excite_;
    std::optional<Residual> residual_;
};

}  // namespace nerva::custom_layers::titanet
