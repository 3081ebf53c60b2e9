#pragma once

// The deep-filter family's blocks from their model records, on top of the generic layer conversions of
// record_params.h. A new network family adds its own file like this one in its own folder.

#include "libs/nerva/custom_layers/dfn/df_decoder.h"
#include "libs/nerva/custom_layers/dfn/dfn_encoder.h"
#include "libs/nerva/custom_layers/dfn/erb_decoder.h"
#include "libs/nerva/custom_layers/dfn/grouped_linear.h"
#include "libs/nerva/custom_layers/dfn/squeezed_gru.h"
#include "libs/nerva/custom_layers/dfn/vad_decoder.h"
#include "libs/nerva/custom_layers/record_params.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::dfn {

// Each block's parameters, field for field; failures are kept by `convert` (see RecordConverter).
GroupedLinearParams convert_grouped_linear(RecordConverter& convert,
                                           const zav::zavmodel::GroupedLinearParams& record);
SqueezedGruParams convert_squeezed_gru(RecordConverter& convert,
                                       const zav::zavmodel::SqueezedGruParams& record);
VadDecoderParams convert_vad_decoder(RecordConverter& convert, const zav::zavmodel::VadDecoderParams& record);
DfnEncoderParams convert_dfn_encoder(RecordConverter& convert, const zav::zavmodel::DfnEncoderParams& record);
ErbDecoderParams convert_erb_decoder(RecordConverter& convert, const zav::zavmodel::ErbDecoderParams& record);
DfDecoderParams convert_df_decoder(RecordConverter& convert, const zav::zavmodel::DfDecoderParams& record);

}  // namespace nerva::custom_layers::dfn
