/*
 * Applies a band mask to one spectrum frame in place. The mask is floored in place and expanded to
 * per-bin gains by a one-row product with the inverse filterbank into stack scratch. Every plane
 * of the frame is then multiplied by those gains.
 */
#include "libs/nerva/custom_layers/dfn/erb_mask.h"

#include <cstddef>

#include "libs/base/check.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

void apply_erb_mask(const Tensor& mask, const Tensor& erb_inv_fb, const Tensor& spectrum, Arenas& arenas) {
    const size_t bands = mask.slots()[3];
    const size_t bins = spectrum.slots()[3];
    ZAV_CHECK(mask.numel() == bands && mask.is_contiguous(), "the ERB mask is one contiguous row");
    ZAV_CHECK(erb_inv_fb.slots()[2] == bands && erb_inv_fb.slots()[3] == bins, "Cannot broadcast dimension");
    ZAV_CHECK(spectrum.slots()[0] == 1 && spectrum.slots()[2] == 1 && spectrum.is_contiguous(),
              "Cannot broadcast dimension");
    const Tensor gains = arenas.stack_tensor({1, bins});
    // On any failed input or a failed gains allocation, the function returns before touching
    // either the mask or the spectrum.
    if (!all_ok(mask, erb_inv_fb, spectrum, gains)) return;

    float* m = mask.data();
    for (size_t i = 0; i < bands; ++i) {
        // Flooring writes through to the caller's mask tensor.
        if (m[i] < kMinErbMask) m[i] = kMinErbMask;
    }
    gemm({m, 1, bands, static_cast<std::ptrdiff_t>(bands), 1}, const_matrix(erb_inv_fb), mut_matrix(gains));
    // Both planes (real and imaginary) take the same per-bin gain.
    const float* g = gains.data();
    for (size_t plane = 0; plane < spectrum.slots()[1]; ++plane) {
        // Because the frame is contiguous as [1, planes, 1, bins], plane p starts at p·bins.
        float* x = spectrum.data() + plane * bins;
        for (size_t f = 0; f < bins; ++f) x[f] *= g[f];
    }
}

}  // namespace nerva::custom_layers::dfn
