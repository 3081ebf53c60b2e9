/*
 * Builds and runs the speaker encoder as a fixed chain of five Jasper blocks shaped by
 * kEncoderLayout.
 */
#include "libs/nerva/custom_layers/titanet/conv_asr_encoder.h"

#include <utility>

#include "libs/nerva/custom_layers/build_error.h"

namespace nerva::custom_layers::titanet {

zav::Result<ConvAsrEncoder> ConvAsrEncoder::create(
    std::array<std::optional<JasperBlockParams>, kEncoderBlocks> blocks) {
    // Presence is checked for all five blocks first, so a missing part anywhere is reported before
    // any weight mismatch.
    for (size_t i = 0; i < kEncoderBlocks; ++i) {
        if (!blocks[i]) return build_error("Params should exist");
        if (const zav::Status present = JasperBlock::check_present(kEncoderLayout[i], *blocks[i]); !present) {
            return present.error();
        }
    }
    std::vector<JasperBlock> built;
    built.reserve(kEncoderBlocks);
    // Blocks are built in layout order, and the first one whose weights do not fit returns its
    // error.
    for (size_t i = 0; i < kEncoderBlocks; ++i) {
        auto block = JasperBlock::create(kEncoderLayout[i], std::move(*blocks[i]));
        if (!block) return std::move(block).error();
        built.push_back(std::move(block).value());
    }
    return ConvAsrEncoder(std::move(built));
}

Tensor ConvAsrEncoder::forward(const Tensor& x, Arenas& arenas) const {
    // Borrowing avoids copying x. Each block's output feeds the next, taking [80, T] through
    // [1024, T] to [3072, T].
    Tensor y = x.borrow();
    for (const JasperBlock& block : blocks_) y = block.forward(y, arenas);
    return y;
}

}  // namespace nerva::custom_layers::titanet
