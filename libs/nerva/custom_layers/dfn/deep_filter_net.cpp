/*
 * Builds the deep-filter network from a configuration record and its parameter records, and runs
 * it one hop at a time. create checks the configuration first, then converts every record through
 * one RecordConverter. It checks that converter once and only then builds each block in turn; each
 * block's error is returned as is, and the private constructor takes ownership of the finished
 * blocks. forward computes features from the window, runs the encoder and the optional VAD head on
 * the raw embedding, and applies the optional FiLM modulation to the embedding in place. It then
 * feeds both decoders, deep-filters the low bins, assembles the frame and applies the ERB gains to
 * it in place. The encoder and both decoders keep state across hops, which reset clears; every
 * temporary comes from the caller's arenas.
 */
#include "libs/nerva/custom_layers/dfn/deep_filter_net.h"

#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/dfn/dfn_record_params.h"
#include "libs/nerva/custom_layers/dfn/erb_mask.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

namespace zm = zav::zavmodel;

namespace {

// Y[c, 0, f] = deep-filtered bin f below D, the window's output frame above it (any window strides):
//
//   bins  0 ........ D-1 | D ............. bins-1
//         Y_df[c, f, 0]  | X[c, f, t_out]
//
// `mask` is only checked: the gains are applied to the frame in place afterwards, so a mask that failed
// upstream must fail the frame here.
Tensor assemble_frame(const Tensor& deep_filtered, const Tensor& spectrum, const Tensor& mask,
                      const DfnFrameLayout& layout, Arenas& arenas) {
    // The frame is taken from the heap arena before the inputs are checked, so even a failed
    // result carries the output shape [1, 2, 1, bins].
    Tensor frame = arenas.heap_tensor({1, 2, 1, layout.bins});
    // The frame is part of the check, so an exhausted heap arena also fails the frame rather than
    // writing through a bad pointer.
    if (!all_ok(deep_filtered, spectrum, mask, frame)) return Tensor::failed(frame.shape());
    // The spectrum's slot strides are used as s[1] for the channel, s[2] for the bin and s[3] for
    // the frame of [1, 2, bins, df_order].
    const SlotStrides& s = spectrum.slot_strides();
    for (size_t c = 0; c < 2; ++c) {
        // The output is packed: channel c's plane starts at c·bins, so the real plane is followed
        // by the imaginary plane.
        float* out = frame.data() + c * layout.bins;
        // The deep-filtered result is read as packed planes of nb_df values per channel.
        const float* filtered = deep_filtered.data() + c * layout.nb_df;
        // x points at channel c's column t_out; the casts to ptrdiff_t keep the offset arithmetic
        // in the signed type of the strides.
        const float* x = spectrum.data() + static_cast<std::ptrdiff_t>(c) * s[1] +
                         static_cast<std::ptrdiff_t>(layout.t_out) * s[3];
        for (size_t f = 0; f < layout.nb_df; ++f) out[f] = filtered[f];
        // For example, with bins = 17 and nb_df = 5, out[0..4] come from the filter and out[5..16]
        // are copied from window frame t_out.
        for (size_t f = layout.nb_df; f < layout.bins; ++f) out[f] = x[static_cast<std::ptrdiff_t>(f) * s[2]];
    }
    return frame;
}

}  // namespace

// Narrows the record's 64-bit sizes to size_t; emb_width is emb_hidden_dim because the head reads
// the encoder embedding.
VadDecoderConfig vad_decoder_config(const zm::DeepFilterVadConfig& vad, uint64_t emb_hidden_dim) {
    return {.emb_width = static_cast<size_t>(emb_hidden_dim),
            .channels = static_cast<size_t>(vad.channels),
            .kernel = kernel_of(vad.kernel),
            .extra_conv_count = static_cast<size_t>(vad.extra_conv_count)};
}

zav::Result<DeepFilterNet> DeepFilterNet::create(const zm::DeepFilterNetConfig& config,
                                                 const zm::DeepFilterNetParams& params) {
    // This check comes before any record conversion, so transposed upsampling is reported
    // regardless of the records' contents.
    if (config.upsample == zm::UpsampleConv::TransposedConv) {
        return build_error("not implemented: Transposed upsampling convolution not supported yet");
    }
    // Each optional block is configured by its config field, so a configured block whose params
    // are absent is refused here rather than dereferenced later.
    if (config.vad && !params.vad_head) return build_error("Expected VAD decoder params");
    if (config.speaker_fusion && !params.conditioner) return build_error("Expected conditioner params");
    // modulate scales the encoder embedding in place, so the FiLM channel count K must equal that
    // embedding's width.
    if (config.speaker_fusion && config.speaker_fusion->film_channels != config.emb_hidden_dim) {
        return build_error("speaker_fusion film_channels must equal emb_hidden_dim");
    }
    // Validates the window geometry (lookaheads, df_order, input kernel) before any tensor is
    // converted.
    auto layout = dfn_frame_layout(config);
    if (!layout) return std::move(layout).error();

    // The converter collects the first conversion error; tensors converted after a failure are not
    // used, because a single check follows all conversions.
    RecordConverter convert;
    Tensor erb_fb = convert.tensor(params.erb_fb);
    Tensor erb_inv_fb = convert.tensor(params.erb_inv_fb);
    DfnEncoderParams encoder_params = convert_dfn_encoder(convert, params.encoder);
    ErbDecoderParams erb_decoder_params = convert_erb_decoder(convert, params.erb_decoder);
    DfDecoderParams df_decoder_params = convert_df_decoder(convert, params.df_decoder);
    std::optional<VadDecoderParams> vad_params;
    // params.vad_head was confirmed present above whenever config.vad is set.
    if (config.vad) vad_params = convert_vad_decoder(convert, *params.vad_head);
    std::optional<common::FilmFusionParams> film_params;
    if (config.speaker_fusion) film_params = convert.film_fusion(*params.conditioner);
    if (!convert.ok()) return convert.error();

    // Narrows record sizes from uint64_t to size_t for the block configurations.
    const auto size = [](uint64_t v) { return static_cast<size_t>(v); };
    auto encoder = DfnEncoder::create(dfn_encoder_config(config), std::move(encoder_params));
    if (!encoder) return std::move(encoder).error();
    const size_t bins = layout->bins;
    const auto bands = static_cast<size_t>(config.nb_erb);
    // The analysis filterbank maps bins to bands (bins x nb_erb), and the inverse maps back
    // (nb_erb x bins); a different fft_size changes bins and fails here.
    if (!layers::is_matrix(erb_fb, bins, bands)) return build_error("erb_fb must be a bins x nb_erb matrix");
    if (!layers::is_matrix(erb_inv_fb, bands, bins))
        return build_error("erb_inv_fb must be an nb_erb x bins matrix");
    // An absent mask activation stays nullopt and is passed through unchanged; the same holds for
    // df_activation below.
    std::optional<Activation> mask_activation;
    if (config.mask_activation) mask_activation = activation_of(*config.mask_activation);
    auto erb_decoder = ErbDecoder::create({.nb_erb = bands,
                                           .conv_kernel = kernel_of(config.conv_kernel),
                                           .conv_ch = size(config.conv_ch),
                                           .emb_hidden_dim = size(config.emb_hidden_dim),
                                           .gru_layers = size(config.erb_dec_gru_layers),
                                           .lin_groups = size(config.lin_groups),
                                           .separable = config.separable,
                                           .mask_activation = mask_activation},
                                          std::move(erb_decoder_params));
    if (!erb_decoder) return std::move(erb_decoder).error();
    std::optional<Activation> df_activation;
    if (config.df_activation) df_activation = activation_of(*config.df_activation);
    auto df_decoder = DfDecoder::create({.nb_df = size(config.nb_df),
                                         .df_order = size(config.df_order),
                                         .conv_ch = size(config.conv_ch),
                                         .emb_hidden_dim = size(config.emb_hidden_dim),
                                         .gru_layers = size(config.df_gru_layers),
                                         .lin_groups = size(config.lin_groups),
                                         .separable = config.separable,
                                         .df_activation = df_activation},
                                        std::move(df_decoder_params));
    if (!df_decoder) return std::move(df_decoder).error();
    std::optional<VadDecoder> vad;
    if (config.vad) {
        // vad_params was filled under the same config.vad condition, so dereferencing it here
        // matches the earlier presence check.
        auto built = VadDecoder::create(vad_decoder_config(*config.vad, config.emb_hidden_dim),
                                        std::move(*vad_params));
        if (!built) return std::move(built).error();
        vad.emplace(std::move(built).value());
    }
    std::optional<common::FilmFusion> conditioner;
    if (config.speaker_fusion) {
        const zm::SpeakerFusionConfig& fusion = *config.speaker_fusion;
        std::optional<size_t> hidden;
        // An absent record hidden_dim stays absent, so FilmFusion falls back to the embedding
        // length.
        if (fusion.hidden_dim) hidden = size(*fusion.hidden_dim);
        auto built = common::FilmFusion::create({.embedding_dim = size(fusion.embedding_dim),
                                                 .hidden_dim = hidden,
                                                 .channels = size(fusion.film_channels)},
                                                std::move(*film_params));
        if (!built) return std::move(built).error();
        conditioner.emplace(std::move(built).value());
    }
    // The layout is copied out of its Result; every block is moved into the network, which then
    // owns them.
    return DeepFilterNet(layout.value(), std::move(erb_fb), std::move(erb_inv_fb), std::move(encoder).value(),
                         std::move(erb_decoder).value(), std::move(df_decoder).value(), std::move(vad),
                         std::move(conditioner));
}

DeepFilterNet::DeepFilterNet(const DfnFrameLayout& layout, Tensor erb_fb, Tensor erb_inv_fb,
                             DfnEncoder encoder, ErbDecoder erb_decoder, DfDecoder df_decoder,
                             std::optional<VadDecoder> vad, std::optional<common::FilmFusion> conditioner)
    : layout_(layout),
      erb_fb_(std::move(erb_fb)),
      erb_inv_fb_(std::move(erb_inv_fb)),
      encoder_(std::move(encoder)),
      erb_decoder_(std::move(erb_decoder)),
      df_decoder_(std::move(df_decoder)),
      vad_(std::move(vad)),
      conditioner_(std::move(conditioner)) {}

// Returns nothing when no conditioner was configured, so callers can tell whether an embedding
// would have any effect.
std::optional<size_t> DeepFilterNet::embedding_dim() const {
    if (!conditioner_) return std::nullopt;
    return conditioner_->embedding_dim();
}

DeepFilterNetOutput DeepFilterNet::forward(const Tensor& window, const Tensor* embedding, Arenas& arenas) {
    // Features are computed from the window here; the spectrum in `in` is the window as given,
    // which the decoders' outputs are applied to below.
    const DfnInputs in = dfn_inputs(window, layout_, erb_fb_, arenas);
    DfnEncoderOutput enc = encoder_.forward(in.feat_erb, in.feat_spec, arenas);

    DeepFilterNetOutput out;
    // The VAD head reads the embedding before the speaker conditioning modulates it.
    if (vad_) out.vad = vad_->forward(unsqueeze(enc.emb.borrow(), 1), arenas);
    // With a null embedding no modulation happens, so a conditioned network then produces the same
    // results as one without a conditioner.
    if (conditioner_ && embedding != nullptr) {
        const Tensor film = conditioner_->conditioning(*embedding, arenas);
        // The modulation writes into enc.emb, so both decoders below read the conditioned
        // embedding while the VAD head has already used the original.
        conditioner_->modulate(enc.emb, film);
    }

    const Tensor mask = erb_decoder_.forward(enc.emb, enc, arenas);
    const Tensor coefficients = df_decoder_.forward(enc.emb, enc.c0, arenas);
    const auto nb_df = static_cast<int64_t>(layout_.nb_df);
    // The view keeps batch 0, both channels, bins [0, nb_df) and every frame (kEnd), so the filter
    // sees only the low bins across the whole window.
    const Tensor deep_filtered = deep_filter_.forward(
        view(in.spectrum, {{0, 1}, {0, 2}, {0, nb_df}, {0, kEnd}}), coefficients, arenas);

    // Only the features see the window times spectrum_scale: the deep filter, the frame assembly and the
    // ERB gains are linear in the spectrum, so they work on the window as given and the output needs no
    // rescaling.
    out.spectrum = assemble_frame(deep_filtered, in.spectrum, mask, layout_, arenas);
    // The gains are applied after assembly, so they scale both the deep-filtered bins and the
    // copied upper bins; a failed mask already failed the frame in assemble_frame.
    apply_erb_mask(mask, erb_inv_fb_, out.spectrum, arenas);
    return out;
}

// Only the encoder and the two decoders are reset; the VAD head, the conditioner and the deep
// filter are left as they are.
void DeepFilterNet::reset() {
    encoder_.reset();
    erb_decoder_.reset();
    df_decoder_.reset();
}

}  // namespace nerva::custom_layers::dfn
