#pragma once

#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/common/complex_spectrogram_filter.h"
#include "libs/nerva/custom_layers/common/film_fusion.h"
#include "libs/nerva/custom_layers/dfn/df_decoder.h"
#include "libs/nerva/custom_layers/dfn/dfn_encoder.h"
#include "libs/nerva/custom_layers/dfn/dfn_input.h"
#include "libs/nerva/custom_layers/dfn/erb_decoder.h"
#include "libs/nerva/custom_layers/dfn/vad_decoder.h"
#include "libs/nerva/custom_layers/record_params.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::dfn {

// What one hop of the deep-filter network returns.
struct DeepFilterNetOutput {
    Tensor spectrum;            // the enhanced frame [1, 2, 1, bins] (real plane, imaginary plane)
    std::optional<Tensor> vad;  // speech probability [1, 1, 1], when the network has a VAD head
};

// The deep-filter enhancement network: one enhanced spectrum frame per hop from a window of df_order
// frames, by an ERB-band gain applied to every bin and a complex multi-frame filter on the lowest nb_df
// bins; optionally a VAD head and a FiLM speaker conditioner on the encoder embedding.
class DeepFilterNet {
  public:
    // Builds the network from its records (weights stay views into the model). Every mismatch between
    // configuration and records is an internal error carrying the block's message; nothing aborts.
    static zav::Result<DeepFilterNet> create(const zav::zavmodel::DeepFilterNetConfig& config,
                                             const zav::zavmodel::DeepFilterNetParams& params);

    // One hop: `window` is [1, 2, bins, df_order] (oldest frame first, any strides); `embedding`, when
    // not null and the network has a conditioner, is the speaker embedding [1, embedding_dim]. Every
    // temporary comes from `arenas`; the three GRU states advance by one frame.
    DeepFilterNetOutput forward(const Tensor& window, const Tensor* embedding, Arenas& arenas);
    // Sets the three GRU states to zeros.
    void reset();

    // Bins of a frame.
    size_t bins() const { return layout_.bins; }
    // Frames of the input window (df_order).
    size_t frames() const { return layout_.df_order; }
    // Whether forward returns a speech probability.
    bool has_vad_head() const { return vad_.has_value(); }
    // The speaker embedding length the conditioner takes, or nothing without a conditioner.
    std::optional<size_t> embedding_dim() const;

  private:
    DeepFilterNet(const DfnFrameLayout& layout, Tensor erb_fb, Tensor erb_inv_fb, DfnEncoder encoder,
                  ErbDecoder erb_decoder, DfDecoder df_decoder, std::optional<VadDecoder> vad,
                  std::optional<common::FilmFusion> conditioner);

    DfnFrameLayout layout_;
    Tensor erb_fb_;
    Tensor erb_inv_fb_;
    DfnEncoder encoder_;
    ErbDecoder erb_decoder_;
    DfDecoder df_decoder_;
    std::optional<VadDecoder> vad_;
    std::optional<common::FilmFusion> conditioner_;
    common::ComplexSpectrogramFilter deep_filter_;
};

// The VAD head configuration of a record (the head reads the encoder embedding of width emb_hidden_dim).
VadDecoderConfig vad_decoder_config(const zav::zavmodel::DeepFilterVadConfig& vad, uint64_t emb_hidden_dim);

// The window layout of a deep-filter configuration record (DeepFilterNetConfig or DfnVadConfig).
template <class Config>
zav::Result<DfnFrameLayout> dfn_frame_layout(const Config& config) {
    return DfnFrameLayout::create(config.fft_size, config.hop_size, config.nb_df, config.df_order,
                                  config.df_lookahead, config.conv_lookahead, config.conv_kernel_inp.time);
}

// The encoder sizes of a deep-filter configuration record (DeepFilterNetConfig or DfnVadConfig).
template <class Config>
DfnEncoderConfig dfn_encoder_config(const Config& config) {
    const auto size = [](uint64_t v) { return static_cast<size_t>(v); };
    return {.nb_erb = size(config.nb_erb),
            .nb_df = size(config.nb_df),
            .conv_kernel_inp = kernel_of(config.conv_kernel_inp),
            .conv_kernel = kernel_of(config.conv_kernel),
            .conv_ch = size(config.conv_ch),
            .emb_hidden_dim = size(config.emb_hidden_dim),
            .enc_gru_layers = size(config.enc_gru_layers),
            .lin_groups = size(config.lin_groups),
            .separable = config.separable};
}

}  // namespace nerva::custom_layers::dfn
