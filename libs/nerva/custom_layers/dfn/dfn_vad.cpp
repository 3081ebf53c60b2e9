/*
 * Builds and runs the voice-activity network. create works out the frame layout, converts all
 * weights through one RecordConverter and checks it once. It then builds the encoder, checks the
 * ERB filter bank's shape and builds the VAD head. forward derives the features from the window
 * and runs the encoder. It passes only the embedding to the head; the encoder's skip tensors go
 * unused. Each forward advances the encoder GRU by one frame.
 */
#include "libs/nerva/custom_layers/dfn/dfn_vad.h"

#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/dfn/deep_filter_net.h"
#include "libs/nerva/custom_layers/dfn/dfn_record_params.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

namespace zm = zav::zavmodel;

zav::Result<DfnVad> DfnVad::create(const zm::DfnVadConfig& config, const zm::DfnVadParams& params) {
    auto layout = dfn_frame_layout(config);
    if (!layout) return std::move(layout).error();
    RecordConverter convert;
    Tensor erb_fb = convert.tensor(params.erb_fb);
    DfnEncoderParams encoder_params = convert_dfn_encoder(convert, params.encoder);
    VadDecoderParams vad_params = convert_vad_decoder(convert, params.vad_head);
    // One check covers the filter bank and every block, because the converter keeps the first
    // failure.
    if (!convert.ok()) return convert.error();
    auto encoder = DfnEncoder::create(dfn_encoder_config(config), std::move(encoder_params));
    if (!encoder) return std::move(encoder).error();
    // dfn_inputs multiplies each frame's bins by this matrix, so it must be exactly bins × nb_erb.
    if (!layers::is_matrix(erb_fb, layout->bins, static_cast<size_t>(config.nb_erb))) {
        return build_error("erb_fb must be a bins x nb_erb matrix");
    }
    auto vad =
        VadDecoder::create(vad_decoder_config(config.vad, config.emb_hidden_dim), std::move(vad_params));
    if (!vad) return std::move(vad).error();
    return DfnVad(layout.value(), std::move(erb_fb), std::move(encoder).value(), std::move(vad).value());
}

DfnVad::DfnVad(const DfnFrameLayout& layout, Tensor erb_fb, DfnEncoder encoder, VadDecoder vad)
    : layout_(layout), erb_fb_(std::move(erb_fb)), encoder_(std::move(encoder)), vad_(std::move(vad)) {}

Tensor DfnVad::forward(const Tensor& window, Arenas& arenas) {
    const DfnInputs in = dfn_inputs(window, layout_, erb_fb_, arenas);
    const DfnEncoderOutput enc = encoder_.forward(in.feat_erb, in.feat_spec, arenas);
    // The borrowed embedding [1, 1, H] gains an axis at 1 and becomes [1, 1, 1, H] for the head.
    return vad_.forward(unsqueeze(enc.emb.borrow(), 1), arenas);
}

}  // namespace nerva::custom_layers::dfn
