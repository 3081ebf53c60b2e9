/*
 * Converts the deep-filter blocks of a model record into layer parameters, all through one shared
 * RecordConverter. The converter keeps any failure, so callers convert every block and then check
 * it once. Each function copies its record field for field, and optional parts stay empty where
 * the record has none. The larger blocks are assembled from the grouped-linear and squeezed-GRU
 * conversions.
 */
#include "libs/nerva/custom_layers/dfn/dfn_record_params.h"

#include <optional>

namespace nerva::custom_layers::dfn {

namespace zm = zav::zavmodel;

// A group the record lacks leaves the same slot in params at its default; present groups keep
// their index g.
GroupedLinearParams convert_grouped_linear(RecordConverter& convert, const zm::GroupedLinearParams& record) {
    GroupedLinearParams params;
    for (size_t g = 0; g < record.groups.size(); ++g) {
        if (record.groups[g]) params.groups[g] = convert.linear(*record.groups[g]);
    }
    return params;
}

SqueezedGruParams convert_squeezed_gru(RecordConverter& convert, const zm::SqueezedGruParams& record) {
    // linear_out starts as nullopt and is set only when the record carries one.
    SqueezedGruParams params{convert_grouped_linear(convert, record.linear_in), convert.gru(record.gru),
                             std::nullopt};
    if (record.linear_out) params.linear_out = convert_grouped_linear(convert, *record.linear_out);
    return params;
}

VadDecoderParams convert_vad_decoder(RecordConverter& convert, const zm::VadDecoderParams& record) {
    // extra_convs starts empty, and each slot is filled only where the record has that
    // convolution.
    VadDecoderParams params{convert.conv_norm_act(record.conv0),
                            convert.linear(record.freq_linear),
                            convert.linear(record.output_linear),
                            {}};
    for (size_t i = 0; i < record.extra_convs.size(); ++i) {
        if (record.extra_convs[i]) params.extra_convs[i] = convert.conv_norm_act(*record.extra_convs[i]);
    }
    return params;
}

DfnEncoderParams convert_dfn_encoder(RecordConverter& convert, const zm::DfnEncoderParams& record) {
    // Aggregate initialisation: the order must follow the fields of DfnEncoderParams, or weights
    // would land in the wrong convolutions.
    return {convert.conv_norm_act(record.erb_conv0),
            convert.conv_norm_act(record.erb_conv1),
            convert.conv_norm_act(record.erb_conv2),
            convert.conv_norm_act(record.erb_conv3),
            convert.conv_norm_act(record.df_conv0),
            convert.conv_norm_act(record.df_conv1),
            convert_grouped_linear(convert, record.df_fc_emb),
            convert_squeezed_gru(convert, record.emb_gru)};
}

ErbDecoderParams convert_erb_decoder(RecordConverter& convert, const zm::ErbDecoderParams& record) {
    // The nine values follow the field order of ErbDecoderParams, the GRU first and then the
    // convolutions in record order.
    return {convert_squeezed_gru(convert, record.emb_gru), convert.conv_norm_act(record.conv3p),
            convert.conv_norm_act(record.convt3),          convert.conv_norm_act(record.conv2p),
            convert.conv_norm_act(record.convt2),          convert.conv_norm_act(record.conv1p),
            convert.conv_norm_act(record.convt1),          convert.conv_norm_act(record.conv0p),
            convert.conv_norm_act(record.conv0_out)};
}

DfDecoderParams convert_df_decoder(RecordConverter& convert, const zm::DfDecoderParams& record) {
    // The values follow the order of DfDecoderParams: GRU, convolution, output linear.
    return {convert_squeezed_gru(convert, record.df_gru), convert.conv_norm_act(record.df_convp),
            convert_grouped_linear(convert, record.df_out)};
}

}  // namespace nerva::custom_layers::dfn
