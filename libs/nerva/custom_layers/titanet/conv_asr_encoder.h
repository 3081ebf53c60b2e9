#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/titanet/jasper_block.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::titanet {

// The speaker network's encoder has exactly five blocks.
inline constexpr size_t kEncoderBlocks = 5;
// Mel bands in, channels of the middle blocks, channels out.
inline constexpr size_t kMelBands = 80;
inline constexpr size_t kEncoderChannels = 1024;
inline constexpr size_t kEncoderOutputChannels = 3072;

// The five blocks' shapes, fixed by the architecture.
inline constexpr std::array<JasperBlockConfig, kEncoderBlocks> kEncoderLayout{{
    {kMelBands, kEncoderChannels, 1, 3, 1, false},
    {kEncoderChannels, kEncoderChannels, 3, 7, 1, true},
    {kEncoderChannels, kEncoderChannels, 3, 11, 1, true},
    {kEncoderChannels, kEncoderChannels, 3, 15, 1, true},
    {kEncoderChannels, kEncoderOutputChannels, 1, 1, 1, false},
}};

// The five Jasper blocks in order: [80, T] mel features -> [3072, T].
class ConvAsrEncoder {
  public:
    // Every block and every part of it the layout needs must be present ("Params should exist", "JasperBlock
    // residual params should exist"); all five are checked for that before any weight is.
    static zav::Result<ConvAsrEncoder> create(
        std::array<std::optional<JasperBlockParams>, kEncoderBlocks> blocks);

    // x [80, T] -> [3072, T] from the heap arena.
    Tensor forward(const Tensor& x, Arenas& arenas) const;

  private:
    explicit ConvAsrEncoder(std::vector<JasperBlock> blocks) : blocks_(std::move(blocks)) {}

    std::vector<JasperBlock> blocks_;
};

}  // namespace nerva::custom_layers::titanet
