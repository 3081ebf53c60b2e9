#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "libs/base/error.h"
#include "libs/nerva/activation.h"
#include "libs/nerva/custom_layers/common/conv2d_norm_act.h"
#include "libs/nerva/custom_layers/common/film_fusion.h"
#include "libs/nerva/layers/batch_norm.h"
#include "libs/nerva/layers/conv2d.h"
#include "libs/nerva/layers/gru.h"
#include "libs/nerva/layers/linear.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers {

// Where decoded model records become the engine's layer and shared-block parameters. Weight tensors stay
// views into the model (nothing is copied). Like the record decoder, the converter keeps the first
// failure and hands out failed tensors afterwards, so a network builder converts a whole record and
// checks once. Each network family converts its own blocks in its folder (dfn/dfn_record_params.h),
// building on these.
class RecordConverter {
  public:
    // A view of a weight tensor record; a record whose shape and strides reach beyond its floats, or
    // with a dimension count outside 1 to 4, fails the conversion.
    Tensor tensor(const zav::zavmodel::Tensor& record);
    // The optional tensor, converted when present.
    std::optional<Tensor> tensor(const std::optional<zav::zavmodel::Tensor>& record);

    // Each record's layer parameters, field for field.
    layers::linear::LinearParams linear(const zav::zavmodel::LinearParams& record);
    layers::conv2d::Conv2dParams conv2d(const zav::zavmodel::Conv2dParams& record);
    layers::batch_norm::BatchNorm2dParams batch_norm(const zav::zavmodel::BatchNorm2dParams& record);
    layers::gru::GruParams gru(const zav::zavmodel::GruParams& record);
    common::Conv2dNormActParams conv_norm_act(const zav::zavmodel::Conv2dNormActParams& record);
    common::FilmFusionParams film_fusion(const zav::zavmodel::FilmFusionParams& record);

    // True while every conversion succeeded.
    bool ok() const { return !error_.has_value(); }
    // The first failure; requires !ok().
    const zav::Error& error() const { return *error_; }

  private:
    std::optional<zav::Error> error_;
};

// A record's kernel pair as (time, frequency).
inline std::array<size_t, 2> kernel_of(const zav::zavmodel::KernelPair& pair) {
    return {static_cast<size_t>(pair.time), static_cast<size_t>(pair.freq)};
}

// The engine's activation for a record's activation (the encodings are the same).
Activation activation_of(zav::zavmodel::Activation activation);

}  // namespace nerva::custom_layers
