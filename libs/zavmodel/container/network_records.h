#pragma once

// The network records of a model container, field for field in their encoded order. Decoding never
// interprets values: whether configuration and weights fit together is decided when a network is built.
// Fields named `reserved` are decoded and kept, but no network builder reads them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "libs/zavmodel/container/deserialization.h"

namespace zav::zavmodel {

// Element-wise activation, in variant-index order.
enum class Activation : uint32_t { Relu, LeakyRelu, Gelu, Sigmoid, Silu, Tanh, Linear };
inline constexpr uint32_t kActivationCount = 7;
template <>
inline constexpr std::string_view kTypeNameOf<Activation> = "Activation";

// Frequency upsampling of the deep-filter ERB decoder.
enum class UpsampleConv : uint32_t { PixelShuffle, TransposedConv };
inline constexpr uint32_t kUpsampleConvCount = 2;

// Capacities of the fixed arrays in the records.
inline constexpr std::size_t kGruLayerSlots = 4;
inline constexpr std::size_t kLinearGroupSlots = 8;
inline constexpr std::size_t kVadExtraConvSlots = 4;
inline constexpr std::size_t kFastEnhancerLayerSlots = 8;
inline constexpr std::size_t kAttentionHiddenSlots = 3;
inline constexpr std::size_t kUnetEncoderStageSlots = 3;
inline constexpr std::size_t kCrnnConvBlocks = 6;
inline constexpr std::size_t kJasperBlockSlots = 5;
inline constexpr std::size_t kJasperSubBlockSlots = 3;

// Convolution kernel (time, frequency) or pooled output size.
struct KernelPair {
    static constexpr std::string_view kTypeName = "KernelPair";
    uint64_t time = 0;
    uint64_t freq = 0;
};

// 2-D convolution weight and optional bias.
struct Conv2dParams {
    static constexpr std::string_view kTypeName = "Conv2dParams";
    Tensor weight;
    std::optional<Tensor> bias;
};

// 1-D (pointwise or depthwise) convolution weight and optional bias.
struct Conv1dParams {
    static constexpr std::string_view kTypeName = "Conv1dParams";
    Tensor weight;
    std::optional<Tensor> bias;
};

// Linear layer weight and optional bias.
struct LinearParams {
    static constexpr std::string_view kTypeName = "LinearParams";
    Tensor weight;
    std::optional<Tensor> bias;
};

// Batch normalisation statistics, also used by the one-dimensional batch norms.
struct BatchNorm2dParams {
    static constexpr std::string_view kTypeName = "BatchNorm2dParams";
    Tensor weight;
    Tensor bias;
    Tensor running_mean;
    Tensor running_var;
};

// One GRU layer.
struct GruLayerParams {
    static constexpr std::string_view kTypeName = "GruLayerParams";
    Tensor weight_ih;
    Tensor weight_hh;
    std::optional<Tensor> bias_ih;
    std::optional<Tensor> bias_hh;
};

// A GRU stack; the builder uses the first `number of layers` slots.
struct GruParams {
    static constexpr std::string_view kTypeName = "GruParams";
    uint64_t reserved = 0;
    std::array<std::optional<GruLayerParams>, kGruLayerSlots> layers;
};

// Convolution with optional pointwise stage and optional batch norm.
struct Conv2dNormActParams {
    static constexpr std::string_view kTypeName = "Conv2dNormActParams";
    Conv2dParams conv;
    std::optional<Conv2dParams> pointwise;
    std::optional<BatchNorm2dParams> norm;
};

// Grouped linear layer; the first `lin_groups` slots are the groups.
struct GroupedLinearParams {
    static constexpr std::string_view kTypeName = "GroupedLinearParams";
    uint64_t reserved = 0;
    std::array<std::optional<LinearParams>, kLinearGroupSlots> groups;
};

// Grouped linear in, GRU, optional grouped linear out.
struct SqueezedGruParams {
    static constexpr std::string_view kTypeName = "SqueezedGruParams";
    GroupedLinearParams linear_in;
    GruParams gru;
    std::optional<GroupedLinearParams> linear_out;
};

// VAD head of the deep-filter networks.
struct VadDecoderParams {
    static constexpr std::string_view kTypeName = "VadDecoderParams";
    Conv2dNormActParams conv0;
    LinearParams freq_linear;    // embedding axis, emb_hidden_dim -> 1
    LinearParams output_linear;  // VAD channels -> 1
    uint64_t reserved = 0;
    std::array<std::optional<Conv2dNormActParams>, kVadExtraConvSlots> extra_convs;
};

// FiLM speaker conditioner.
struct FilmFusionParams {
    static constexpr std::string_view kTypeName = "FilmFusionParams";
    LinearParams linear1;
    LinearParams linear2;
};

// Shape of the deep-filter VAD head (not the model metadata's VadConfig).
struct DeepFilterVadConfig {
    static constexpr std::string_view kTypeName = "DeepFilterVadConfig";
    uint64_t reserved = 0;
    uint64_t channels = 0;
    KernelPair kernel;
    uint64_t extra_conv_count = 0;
    uint64_t lookahead = 0;
};

// Shape of the speaker conditioner.
struct SpeakerFusionConfig {
    static constexpr std::string_view kTypeName = "SpeakerFusionConfig";
    uint64_t film_channels = 0;
    uint64_t embedding_dim = 0;
    std::optional<uint64_t> hidden_dim;
};

// Configuration of the deep-filter enhancement network.
struct DeepFilterNetConfig {
    static constexpr std::string_view kTypeName = "DeepFilterNetConfig";
    uint64_t fft_size = 0;
    uint64_t hop_size = 0;
    uint64_t nb_erb = 0;
    uint64_t nb_df = 0;
    uint64_t df_order = 0;
    uint64_t df_lookahead = 0;
    uint64_t conv_lookahead = 0;
    KernelPair conv_kernel_inp;
    KernelPair conv_kernel;
    uint64_t conv_ch = 0;
    bool separable = false;
    UpsampleConv upsample = UpsampleConv::PixelShuffle;
    uint64_t emb_hidden_dim = 0;
    uint64_t enc_gru_layers = 0;
    uint64_t erb_dec_gru_layers = 0;
    uint64_t df_gru_layers = 0;
    uint64_t lin_groups = 0;
    std::optional<Activation> mask_activation;
    std::optional<Activation> df_activation;
    std::optional<DeepFilterVadConfig> vad;
    std::optional<SpeakerFusionConfig> speaker_fusion;
};

// Shared encoder of the deep-filter networks.
struct DfnEncoderParams {
    static constexpr std::string_view kTypeName = "DfnEncoderParams";
    Conv2dNormActParams erb_conv0;
    Conv2dNormActParams erb_conv1;
    Conv2dNormActParams erb_conv2;
    Conv2dNormActParams erb_conv3;
    Conv2dNormActParams df_conv0;
    Conv2dNormActParams df_conv1;
    GroupedLinearParams df_fc_emb;
    SqueezedGruParams emb_gru;
};

// ERB-mask decoder.
struct ErbDecoderParams {
    static constexpr std::string_view kTypeName = "ErbDecoderParams";
    SqueezedGruParams emb_gru;
    Conv2dNormActParams conv3p;
    Conv2dNormActParams convt3;
    Conv2dNormActParams conv2p;
    Conv2dNormActParams convt2;
    Conv2dNormActParams conv1p;
    Conv2dNormActParams convt1;
    Conv2dNormActParams conv0p;
    Conv2dNormActParams conv0_out;
};

// Deep-filter coefficient decoder.
struct DfDecoderParams {
    static constexpr std::string_view kTypeName = "DfDecoderParams";
    SqueezedGruParams df_gru;
    Conv2dNormActParams df_convp;
    GroupedLinearParams df_out;
};

// Weights of the deep-filter enhancement network.
struct DeepFilterNetParams {
    static constexpr std::string_view kTypeName = "DeepFilterNetParams";
    Tensor erb_fb;
    DfnEncoderParams encoder;
    ErbDecoderParams erb_decoder;
    DfDecoderParams df_decoder;
    std::optional<VadDecoderParams> vad_head;
    std::optional<FilmFusionParams> conditioner;
    Tensor erb_inv_fb;
};

// ModelNetwork::Dfn.
struct DfnNetwork {
    DeepFilterNetConfig config;
    DeepFilterNetParams params;
};

// Configuration of the deep-filter voice-activity network.
struct DfnVadConfig {
    static constexpr std::string_view kTypeName = "DfnVadConfig";
    uint64_t fft_size = 0;
    uint64_t hop_size = 0;
    uint64_t nb_erb = 0;
    uint64_t nb_df = 0;
    uint64_t df_order = 0;
    uint64_t df_lookahead = 0;
    uint64_t conv_lookahead = 0;
    KernelPair conv_kernel_inp;
    KernelPair conv_kernel;
    uint64_t conv_ch = 0;
    bool separable = false;
    uint64_t emb_hidden_dim = 0;
    uint64_t enc_gru_layers = 0;
    uint64_t lin_groups = 0;
    DeepFilterVadConfig vad;
};

// Weights of the deep-filter voice-activity network.
struct DfnVadParams {
    static constexpr std::string_view kTypeName = "DfnVadParams";
    Tensor erb_fb;
    DfnEncoderParams encoder;
    VadDecoderParams vad_head;
};

// ModelNetwork::DfnVad.
struct DfnVadNetwork {
    DfnVadConfig config;
    DfnVadParams params;
};

// Configuration of the fast enhancer network.
struct FastEnhancerConfig {
    static constexpr std::string_view kTypeName = "FastEnhancerConfig";
    uint64_t fft_size = 0;
    uint64_t channels = 0;
    uint64_t first_kernel_f = 0;
    uint64_t freq_factor = 0;
    uint64_t dec_kernel_f = 0;
    uint64_t dec_layers = 0;
    uint64_t enc_kernel_f = 0;
    uint64_t lookahead = 0;
    uint64_t enc_layers = 0;
    uint64_t lookahead_layers = 0;
    uint64_t taps = 0;
    uint64_t rnn_blocks = 0;
    uint64_t rnn_channels = 0;
    uint64_t rnn_freq = 0;
    uint64_t ffn_freq_hidden = 0;
    Activation activation = Activation::Relu;
};

// One RNN-former block of the fast enhancer.
struct RnnFormerBlockParams {
    static constexpr std::string_view kTypeName = "RnnFormerBlockParams";
    GruParams gru;
    LinearParams gru_proj;
    LinearParams ffn_in;
    LinearParams ffn_out;
    LinearParams chan_proj;
};

// One decoder layer of the fast enhancer.
struct DecoderLayerParams {
    static constexpr std::string_view kTypeName = "DecoderLayerParams";
    Conv2dNormActParams merge;
    Conv2dNormActParams conv;
};

// Fast enhancer encoder.
struct FastEncoderParams {
    static constexpr std::string_view kTypeName = "FastEncoderParams";
    uint64_t reserved = 0;
    Conv2dNormActParams first_conv;
    std::array<std::optional<Conv2dNormActParams>, kFastEnhancerLayerSlots> enc_layer;
};

// Fast enhancer RNN-former stack.
struct RnnFormerParams {
    static constexpr std::string_view kTypeName = "RnnFormerParams";
    LinearParams freq_in;
    LinearParams freq_out;
    Conv2dNormActParams conv_in;
    Conv2dNormActParams conv_out;
    uint64_t reserved = 0;
    std::array<std::optional<RnnFormerBlockParams>, kFastEnhancerLayerSlots> blocks;
};

// Fast enhancer decoder.
struct FastDecoderParams {
    static constexpr std::string_view kTypeName = "FastDecoderParams";
    uint64_t reserved = 0;
    Conv2dNormActParams final_merge;
    Conv2dNormActParams upsample;
    std::array<std::optional<DecoderLayerParams>, kFastEnhancerLayerSlots> dec_layer;
};

// Weights of the fast enhancer network.
struct FastEnhancerParams {
    static constexpr std::string_view kTypeName = "FastEnhancerParams";
    FastEncoderParams encoder;
    RnnFormerParams rnn_former;
    FastDecoderParams decoder;
};

// ModelNetwork::FastEnhancer.
struct FastEnhancerNetwork {
    FastEnhancerConfig config;
    FastEnhancerParams params;
};

// Configuration of an attention-pooling head of the analysis networks.
struct AttentionPoolConfig {
    static constexpr std::string_view kTypeName = "AttentionPoolConfig";
    std::array<std::optional<uint64_t>, kAttentionHiddenSlots> hidden_dims;
    Activation hidden_activation = Activation::Relu;
    Activation output_activation = Activation::Relu;
    float temperature = 0.0f;
};

// Weights of an attention-pooling head.
struct AttentionPoolParams {
    static constexpr std::string_view kTypeName = "AttentionPoolParams";
    std::optional<Tensor> norm_weight;
    std::optional<Tensor> norm_bias;
    LinearParams score;
    uint64_t reserved = 0;
    std::array<std::optional<LinearParams>, kAttentionHiddenSlots> hidden;
    LinearParams output;
};

// Convolution followed by batch norm.
struct CrnnConvBlockParams {
    static constexpr std::string_view kTypeName = "CrnnConvBlockParams";
    Conv2dParams conv;
    BatchNorm2dParams norm;
};

// Configuration of the convolutional-recurrent analysis network.
struct AudioInsightCrnnConfig {
    static constexpr std::string_view kTypeName = "AudioInsightCrnnConfig";
    uint64_t segment_len = 0;
    uint64_t segment_hop = 0;
    std::array<uint64_t, 3> conv_channels{};
    KernelPair kernel;
    std::array<KernelPair, 3> pool_sizes{};
    uint64_t gru_layers = 0;
    uint64_t gru_hidden = 0;
    uint64_t head1_outputs = 0;
    uint64_t head2_outputs = 0;
    AttentionPoolConfig head1_config;
    AttentionPoolConfig head2_config;
};

// Weights of the convolutional-recurrent analysis network.
struct AudioInsightCrnnParams {
    static constexpr std::string_view kTypeName = "AudioInsightCrnnParams";
    std::array<CrnnConvBlockParams, kCrnnConvBlocks> conv_blocks{};
    GruParams gru;
    AttentionPoolParams head1_params;
    AttentionPoolParams head2_params;
};

// ModelNetwork::AudioInsightCrnn.
struct AudioInsightCrnnNetwork {
    AudioInsightCrnnConfig config;
    AudioInsightCrnnParams params;
};

// One double-convolution stage of the U-Net analysis network.
struct UnetEncoderStageParams {
    static constexpr std::string_view kTypeName = "UnetEncoderStageParams";
    Conv2dParams conv1;
    BatchNorm2dParams norm1;
    Conv2dParams conv2;
    BatchNorm2dParams norm2;
};

// Encoder stages of the U-Net analysis network; the first `stages` slots are used.
struct UnetEncoderParams {
    static constexpr std::string_view kTypeName = "UnetEncoderParams";
    uint64_t reserved = 0;
    std::array<std::optional<UnetEncoderStageParams>, kUnetEncoderStageSlots> stages;
};

// Configuration of the U-Net analysis network.
struct ObservabilityUnetConfig {
    static constexpr std::string_view kTypeName = "ObservabilityUnetConfig";
    uint64_t fft_size = 0;
    uint64_t reserved = 0;
    uint64_t base_channels = 0;
    KernelPair kernel;
    uint64_t stages = 0;
    uint64_t head1_outputs = 0;
    uint64_t head2_outputs = 0;
    AttentionPoolConfig head1_config;
    AttentionPoolConfig head2_config;
};

// Weights of the U-Net analysis network.
struct ObservabilityUnetParams {
    static constexpr std::string_view kTypeName = "ObservabilityUnetParams";
    UnetEncoderParams encoder;
    UnetEncoderStageParams bottleneck;
    LinearParams final_linear;
    AttentionPoolParams head1_params;
    AttentionPoolParams head2_params;
};

// ModelNetwork::ObservabilityUnet.
struct ObservabilityUnetNetwork {
    ObservabilityUnetConfig config;
    ObservabilityUnetParams params;
};

// Depthwise convolution, pointwise convolution and batch norm of a Jasper sub-block.
struct JasperConvBlockParams {
    static constexpr std::string_view kTypeName = "JasperConvBlockParams";
    Conv1dParams depthwise;
    Conv1dParams pointwise;
    BatchNorm2dParams norm;
};

// Residual branch of a Jasper block.
struct JasperResidualParams {
    static constexpr std::string_view kTypeName = "JasperResidualParams";
    Conv1dParams pointwise;
    BatchNorm2dParams norm;
};

// One Jasper block of the speaker-embedding encoder.
struct JasperBlockParams {
    static constexpr std::string_view kTypeName = "JasperBlockParams";
    uint64_t reserved = 0;
    std::array<std::optional<JasperConvBlockParams>, kJasperSubBlockSlots> sub_blocks;
    LinearParams se_linear1;
    LinearParams se_linear2;
    std::optional<JasperResidualParams> residual;
};

// The five Jasper blocks of the speaker-embedding encoder.
struct ConvAsrEncoderParams {
    static constexpr std::string_view kTypeName = "ConvAsrEncoderParams";
    uint64_t reserved = 0;
    std::array<std::optional<JasperBlockParams>, kJasperBlockSlots> blocks;
};

// Attentive statistics pooling of the speaker-embedding network.
struct AttentivePoolParams {
    static constexpr std::string_view kTypeName = "AttentivePoolParams";
    Conv1dParams conv1;
    BatchNorm2dParams norm;
    Conv1dParams conv2;
};

// Weights of the speaker-embedding network (its architecture is fixed in code).
struct TitaNetParams {
    static constexpr std::string_view kTypeName = "TitaNetParams";
    Tensor mel_fb;
    ConvAsrEncoderParams encoder;
    AttentivePoolParams pool;
    BatchNorm2dParams final_norm;
    Conv1dParams final_conv;
};

// ModelNetwork::TitaNet.
struct TitaNetNetwork {
    TitaNetParams params;
};

// ModelNetwork::Passthrough: no record.
struct PassthroughNetwork {};

// The network of a model; the alternative index is the encoded variant index.
using ModelNetwork = std::variant<AudioInsightCrnnNetwork, PassthroughNetwork, DfnNetwork, DfnVadNetwork,
                                  FastEnhancerNetwork, ObservabilityUnetNetwork, TitaNetNetwork>;

// Decoders of the records above, each reading its fields in order. A ModelNetwork is decoded with
// decode_variant(decoder, network, "ModelNetwork").
void decode(Decoder& decoder, Activation& out);
void decode(Decoder& decoder, UpsampleConv& out);
void decode(Decoder& decoder, KernelPair& out);
void decode(Decoder& decoder, Conv2dParams& out);
void decode(Decoder& decoder, Conv1dParams& out);
void decode(Decoder& decoder, LinearParams& out);
void decode(Decoder& decoder, BatchNorm2dParams& out);
void decode(Decoder& decoder, GruLayerParams& out);
void decode(Decoder& decoder, GruParams& out);
void decode(Decoder& decoder, Conv2dNormActParams& out);
void decode(Decoder& decoder, GroupedLinearParams& out);
void decode(Decoder& decoder, SqueezedGruParams& out);
void decode(Decoder& decoder, VadDecoderParams& out);
void decode(Decoder& decoder, FilmFusionParams& out);
void decode(Decoder& decoder, DeepFilterVadConfig& out);
void decode(Decoder& decoder, SpeakerFusionConfig& out);
void decode(Decoder& decoder, DeepFilterNetConfig& out);
void decode(Decoder& decoder, DfnEncoderParams& out);
void decode(Decoder& decoder, ErbDecoderParams& out);
void decode(Decoder& decoder, DfDecoderParams& out);
void decode(Decoder& decoder, DeepFilterNetParams& out);
void decode(Decoder& decoder, DfnVadConfig& out);
void decode(Decoder& decoder, DfnVadParams& out);
void decode(Decoder& decoder, FastEnhancerConfig& out);
void decode(Decoder& decoder, RnnFormerBlockParams& out);
void decode(Decoder& decoder, DecoderLayerParams& out);
void decode(Decoder& decoder, FastEncoderParams& out);
void decode(Decoder& decoder, RnnFormerParams& out);
void decode(Decoder& decoder, FastDecoderParams& out);
void decode(Decoder& decoder, FastEnhancerParams& out);
void decode(Decoder& decoder, AttentionPoolConfig& out);
void decode(Decoder& decoder, AttentionPoolParams& out);
void decode(Decoder& decoder, CrnnConvBlockParams& out);
void decode(Decoder& decoder, AudioInsightCrnnConfig& out);
void decode(Decoder& decoder, AudioInsightCrnnParams& out);
void decode(Decoder& decoder, UnetEncoderStageParams& out);
void decode(Decoder& decoder, UnetEncoderParams& out);
void decode(Decoder& decoder, ObservabilityUnetConfig& out);
void decode(Decoder& decoder, ObservabilityUnetParams& out);
void decode(Decoder& decoder, JasperConvBlockParams& out);
void decode(Decoder& decoder, JasperResidualParams& out);
void decode(Decoder& decoder, JasperBlockParams& out);
void decode(Decoder& decoder, ConvAsrEncoderParams& out);
void decode(Decoder& decoder, AttentivePoolParams& out);
void decode(Decoder& decoder, TitaNetParams& out);
void decode(Decoder& decoder, DfnNetwork& out);
void decode(Decoder& decoder, DfnVadNetwork& out);
void decode(Decoder& decoder, FastEnhancerNetwork& out);
void decode(Decoder& decoder, AudioInsightCrnnNetwork& out);
void decode(Decoder& decoder, ObservabilityUnetNetwork& out);
void decode(Decoder& decoder, TitaNetNetwork& out);
inline void decode(Decoder&, PassthroughNetwork&) {}

}  // namespace zav::zavmodel
