#pragma once

#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::titanet {

// Log-mel features of a stretch of spectrum frames, normalised per band over the frames:
//
//   x = ln(filterbank · |X|² + 2⁻²⁴);   x = (x − mean) / (√(Σ(x − mean)² / (T − 1)) + 1e-5)
//
// `planes` is [2, bins, T] (real plane, imaginary plane; any strides), `filterbank` [bands, bins]; the
// result [bands, T] comes from the heap arena. A single frame gives all zeros (nothing to normalise by).
Tensor mel_features(const Tensor& planes, const Tensor& filterbank, Arenas& arenas);

}  // namespace nerva::custom_layers::titanet
