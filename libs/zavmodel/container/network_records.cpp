/*
 * Turns the byte stream of a model container into the network records declared in the header, with
 * one decode overload per record. Each overload passes its fields to decode_fields in the record's
 * declared order. Nested records, optionals and fixed arrays are read by their own overloads, so
 * the wire layout is a depth-first walk of the struct. Enumerations are the only leaves handled
 * here; each reads a variant index checked against the enum's count. Every overload shares one
 * Decoder, whose position and error state carry from field to field, so reordering or adding an
 * argument shifts every later byte.
 */
#include "libs/zavmodel/container/network_records.h"

namespace zav::zavmodel {

// Reads a variant index bounded by kActivationCount (7), so 0 to 6 map to Relu through Linear in
// declaration order. An index of 7 or above fails with an unexpected-variant error whose message
// names "Activation", as the Dfn mask_activation case checks. The cast relies on the enum values
// staying contiguous and in encoded order.
void decode(Decoder& decoder, Activation& out) {
    out = static_cast<Activation>(decoder.read_variant_index("Activation", kActivationCount));
}

// Same scheme with kUpsampleConvCount (2): 0 is PixelShuffle, 1 is TransposedConv, and 2 is
// rejected here. Whether a builder accepts the chosen upsampling is not checked at this point.
void decode(Decoder& decoder, UpsampleConv& out) {
    out = static_cast<UpsampleConv>(decoder.read_variant_index("UpsampleConv", kUpsampleConvCount));
}

// Time comes first, then frequency, so a (3, 4) kernel is encoded as 3 followed by 4.
void decode(Decoder& decoder, KernelPair& out) {
    decode_fields(decoder, out.time, out.freq);
}

// The weight tensor comes first, then the optional bias behind its own presence tag. Conv1dParams
// and LinearParams below share this exact layout.
void decode(Decoder& decoder, Conv2dParams& out) {
    decode_fields(decoder, out.weight, out.bias);
}

void decode(Decoder& decoder, Conv1dParams& out) {
    decode_fields(decoder, out.weight, out.bias);
}

void decode(Decoder& decoder, LinearParams& out) {
    decode_fields(decoder, out.weight, out.bias);
}

// Reads four tensors, none optional, in this order. A batch norm can only be absent where the
// enclosing field is itself optional.
void decode(Decoder& decoder, BatchNorm2dParams& out) {
    decode_fields(decoder, out.weight, out.bias, out.running_mean, out.running_var);
}

// Both weights are required and both biases are optional with separate tags, so a layer can carry
// bias_ih without bias_hh.
void decode(Decoder& decoder, GruLayerParams& out) {
    decode_fields(decoder, out.weight_ih, out.weight_hh, out.bias_ih, out.bias_hh);
}

// The reserved count is read first but does not size the array. All kGruLayerSlots (4) slots are
// always read, each behind its own tag, and an absent slot keeps its index instead of compacting.
void decode(Decoder& decoder, GruParams& out) {
    decode_fields(decoder, out.reserved, out.layers);
}

// Pointwise and norm are each tag-prefixed. The smallest encoding is therefore the weight plus
// three zero tags, for bias, pointwise and norm.
void decode(Decoder& decoder, Conv2dNormActParams& out) {
    decode_fields(decoder, out.conv, out.pointwise, out.norm);
}

// Like GruParams: reserved first, then always kLinearGroupSlots (8) tagged slots, whatever the
// configuration's lin_groups says.
void decode(Decoder& decoder, GroupedLinearParams& out) {
    decode_fields(decoder, out.reserved, out.groups);
}

void decode(Decoder& decoder, SqueezedGruParams& out) {
    decode_fields(decoder, out.linear_in, out.gru, out.linear_out);
}

// extra_convs always spans kVadExtraConvSlots (4) tags after reserved. The config's
// extra_conv_count plays no part in how many tags are read.
void decode(Decoder& decoder, VadDecoderParams& out) {
    decode_fields(decoder, out.conv0, out.freq_linear, out.output_linear, out.reserved, out.extra_convs);
}

void decode(Decoder& decoder, FilmFusionParams& out) {
    decode_fields(decoder, out.linear1, out.linear2);
}

// Here reserved is the first field, ahead of channels.
void decode(Decoder& decoder, DeepFilterVadConfig& out) {
    decode_fields(decoder, out.reserved, out.channels, out.kernel, out.extra_conv_count, out.lookahead);
}

void decode(Decoder& decoder, SpeakerFusionConfig& out) {
    decode_fields(decoder, out.film_channels, out.embedding_dim, out.hidden_dim);
}

// separable is a boolean byte, upsample and the two activations are variant indices, and vad and
// speaker_fusion are tag-prefixed sub-records. Swapping any two of these fields therefore misreads
// every byte after them.
void decode(Decoder& decoder, DeepFilterNetConfig& out) {
    decode_fields(decoder, out.fft_size, out.hop_size, out.nb_erb, out.nb_df, out.df_order, out.df_lookahead,
                  out.conv_lookahead, out.conv_kernel_inp, out.conv_kernel, out.conv_ch, out.separable,
                  out.upsample, out.emb_hidden_dim, out.enc_gru_layers, out.erb_dec_gru_layers,
                  out.df_gru_layers, out.lin_groups, out.mask_activation, out.df_activation, out.vad,
                  out.speaker_fusion);
}

void decode(Decoder& decoder, DfnEncoderParams& out) {
    decode_fields(decoder, out.erb_conv0, out.erb_conv1, out.erb_conv2, out.erb_conv3, out.df_conv0,
                  out.df_conv1, out.df_fc_emb, out.emb_gru);
}

void decode(Decoder& decoder, ErbDecoderParams& out) {
    decode_fields(decoder, out.emb_gru, out.conv3p, out.convt3, out.conv2p, out.convt2, out.conv1p,
                  out.convt1, out.conv0p, out.conv0_out);
}

void decode(Decoder& decoder, DfDecoderParams& out) {
    decode_fields(decoder, out.df_gru, out.df_convp, out.df_out);
}

void decode(Decoder& decoder, DeepFilterNetParams& out) {
    decode_fields(decoder, out.erb_fb, out.encoder, out.erb_decoder, out.df_decoder, out.vad_head,
                  out.conditioner, out.erb_inv_fb);
}

// Shares the leading fields of DeepFilterNetConfig but has no upsample, decoder GRU counts or
// activations. Its vad is a required sub-record with no tag.
void decode(Decoder& decoder, DfnVadConfig& out) {
    decode_fields(decoder, out.fft_size, out.hop_size, out.nb_erb, out.nb_df, out.df_order, out.df_lookahead,
                  out.conv_lookahead, out.conv_kernel_inp, out.conv_kernel, out.conv_ch, out.separable,
                  out.emb_hidden_dim, out.enc_gru_layers, out.lin_groups, out.vad);
}

void decode(Decoder& decoder, DfnVadParams& out) {
    decode_fields(decoder, out.erb_fb, out.encoder, out.vad_head);
}

void decode(Decoder& decoder, FastEnhancerConfig& out) {
    // activation is the last field and a variant index. None of the counts before it sizes any
    // array decoded later.
    decode_fields(decoder, out.fft_size, out.channels, out.first_kernel_f, out.freq_factor, out.dec_kernel_f,
                  out.dec_layers, out.enc_kernel_f, out.lookahead, out.enc_layers, out.lookahead_layers,
                  out.taps, out.rnn_blocks, out.rnn_channels, out.rnn_freq, out.ffn_freq_hidden,
                  out.activation);
}

void decode(Decoder& decoder, RnnFormerBlockParams& out) {
    decode_fields(decoder, out.gru, out.gru_proj, out.ffn_in, out.ffn_out, out.chan_proj);
}

void decode(Decoder& decoder, DecoderLayerParams& out) {
    decode_fields(decoder, out.merge, out.conv);
}

// enc_layer is always kFastEnhancerLayerSlots (8) tagged slots; the config's enc_layers is not
// consulted.
void decode(Decoder& decoder, FastEncoderParams& out) {
    decode_fields(decoder, out.reserved, out.first_conv, out.enc_layer);
}

void decode(Decoder& decoder, RnnFormerParams& out) {
    decode_fields(decoder, out.freq_in, out.freq_out, out.conv_in, out.conv_out, out.reserved, out.blocks);
}

void decode(Decoder& decoder, FastDecoderParams& out) {
    decode_fields(decoder, out.reserved, out.final_merge, out.upsample, out.dec_layer);
}

void decode(Decoder& decoder, FastEnhancerParams& out) {
    decode_fields(decoder, out.encoder, out.rnn_former, out.decoder);
}

void decode(Decoder& decoder, AttentionPoolConfig& out) {
    // Reads three tagged integers for hidden_dims, then two required activation indices, then the
    // temperature float.
    decode_fields(decoder, out.hidden_dims, out.hidden_activation, out.output_activation, out.temperature);
}

void decode(Decoder& decoder, AttentionPoolParams& out) {
    // The two norm tensors are optional with independent tags, so one can be present without the
    // other.
    decode_fields(decoder, out.norm_weight, out.norm_bias, out.score, out.reserved, out.hidden, out.output);
}

void decode(Decoder& decoder, CrnnConvBlockParams& out) {
    decode_fields(decoder, out.conv, out.norm);
}

void decode(Decoder& decoder, AudioInsightCrnnConfig& out) {
    // conv_channels and pool_sizes are plain arrays with no tags, so exactly three entries of each
    // are always read.
    decode_fields(decoder, out.segment_len, out.segment_hop, out.conv_channels, out.kernel, out.pool_sizes,
                  out.gru_layers, out.gru_hidden, out.head1_outputs, out.head2_outputs, out.head1_config,
                  out.head2_config);
}

void decode(Decoder& decoder, AudioInsightCrnnParams& out) {
    // conv_blocks holds kCrnnConvBlocks (6) required blocks, unlike the tagged slot arrays
    // elsewhere.
    decode_fields(decoder, out.conv_blocks, out.gru, out.head1_params, out.head2_params);
}

void decode(Decoder& decoder, UnetEncoderStageParams& out) {
    decode_fields(decoder, out.conv1, out.norm1, out.conv2, out.norm2);
}

void decode(Decoder& decoder, UnetEncoderParams& out) {
    decode_fields(decoder, out.reserved, out.stages);
}

void decode(Decoder& decoder, ObservabilityUnetConfig& out) {
    decode_fields(decoder, out.fft_size, out.reserved, out.base_channels, out.kernel, out.stages,
                  out.head1_outputs, out.head2_outputs, out.head1_config, out.head2_config);
}

void decode(Decoder& decoder, ObservabilityUnetParams& out) {
    decode_fields(decoder, out.encoder, out.bottleneck, out.final_linear, out.head1_params, out.head2_params);
}

void decode(Decoder& decoder, JasperConvBlockParams& out) {
    decode_fields(decoder, out.depthwise, out.pointwise, out.norm);
}

void decode(Decoder& decoder, JasperResidualParams& out) {
    decode_fields(decoder, out.pointwise, out.norm);
}

void decode(Decoder& decoder, JasperBlockParams& out) {
    decode_fields(decoder, out.reserved, out.sub_blocks, out.se_linear1, out.se_linear2, out.residual);
}

void decode(Decoder& decoder, ConvAsrEncoderParams& out) {
    decode_fields(decoder, out.reserved, out.blocks);
}

void decode(Decoder& decoder, AttentivePoolParams& out) {
    decode_fields(decoder, out.conv1, out.norm, out.conv2);
}

void decode(Decoder& decoder, TitaNetParams& out) {
    decode_fields(decoder, out.mel_fb, out.encoder, out.pool, out.final_norm, out.final_conv);
}

// Each network record decodes its config before its params, matching the encoded order.
void decode(Decoder& decoder, DfnNetwork& out) {
    decode_fields(decoder, out.config, out.params);
}

void decode(Decoder& decoder, DfnVadNetwork& out) {
    decode_fields(decoder, out.config, out.params);
}

void decode(Decoder& decoder, FastEnhancerNetwork& out) {
    decode_fields(decoder, out.config, out.params);
}

void decode(Decoder& decoder, AudioInsightCrnnNetwork& out) {
    decode_fields(decoder, out.config, out.params);
}

void decode(Decoder& decoder, ObservabilityUnetNetwork& out) {
    decode_fields(decoder, out.config, out.params);
}

// Decodes weights only; this network has no configuration record.
void decode(Decoder& decoder, TitaNetNetwork& out) {
    decode_fields(decoder, out.params);
}

}  // namespace zav::zavmodel
