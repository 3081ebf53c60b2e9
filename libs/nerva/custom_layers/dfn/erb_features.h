#pragma once

#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

namespace nerva::custom_layers::dfn {

// ERB band energies of a complex spectrum window taken times `scale`: p[t][f] = (s·re)² + (s·im)²,
// b = p × erb_fb, and with `log` each value becomes 10·log10(b + 1e-10) / 40. `window` is [1, 2, bins, T]
// (any strides), `erb_fb` [bins, E]; the result [1, 1, T, E] comes from the heap arena. Scaling here
// spares the caller a scaled copy of the window.
Tensor erb_features(const Tensor& window, float scale, const Tensor& erb_fb, bool log, Arenas& arenas);

}  // namespace nerva::custom_layers::dfn
