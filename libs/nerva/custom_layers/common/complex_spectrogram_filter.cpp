/*
 * Filters a complex spectrum with per-bin complex coefficients. For each batch row and bin it sums
 * the complex products over the taps. Both inputs are read through their slot strides, so any
 * layout is accepted. The result is written contiguously as [B, 2, F, 1].
 */
#include "libs/nerva/custom_layers/common/complex_spectrogram_filter.h"

#include <cstddef>

#include "libs/base/check.h"

namespace nerva::custom_layers::common {

Tensor ComplexSpectrogramFilter::forward(const Tensor& spectrum, const Tensor& coefficients,
                                         Arenas& arenas) const {
    ZAV_CHECK(spectrum.ndim() == 4 && coefficients.ndim() == 4,
              "ComplexSpectrogramFilter needs 4-dimensional inputs");
    ZAV_CHECK(spectrum.slots() == coefficients.slots(), "spectrum and coefficients must have equal shapes");
    ZAV_CHECK(spectrum.dim(1) == 2, "ComplexSpectrogramFilter needs a real and an imaginary plane");
    const size_t batch = spectrum.dim(0);
    const size_t bins = spectrum.dim(2);
    const size_t taps = spectrum.dim(3);
    Tensor out = arenas.heap_tensor({batch, 2, bins, 1});
    // Failed inputs or an exhausted arena give a failed tensor of the output shape and skip the
    // loops.
    if (!all_ok(spectrum, coefficients, out)) return Tensor::failed(out.shape());

    const SlotStrides& s = spectrum.slot_strides();
    const SlotStrides& w = coefficients.slot_strides();
    for (size_t b = 0; b < batch; ++b) {
        // Strides are signed, hence the ptrdiff_t casts. Plane 1 (imaginary) is one dim-1 stride
        // past plane 0.
        const float* s_re = spectrum.data() + static_cast<std::ptrdiff_t>(b) * s[0];
        const float* s_im = s_re + s[1];
        const float* w_re = coefficients.data() + static_cast<std::ptrdiff_t>(b) * w[0];
        const float* w_im = w_re + w[1];
        // out is contiguous. Batch b starts at b·2·bins and its imaginary plane starts bins
        // further on.
        float* out_re = out.data() + b * 2 * bins;
        float* out_im = out_re + bins;
        for (size_t f = 0; f < bins; ++f) {
            const auto fi = static_cast<std::ptrdiff_t>(f);
            float re = 0.0f;
            float im = 0.0f;
            for (size_t k = 0; k < taps; ++k) {
                const auto ki = static_cast<std::ptrdiff_t>(k);
                const float sr = s_re[fi * s[2] + ki * s[3]];
                const float si = s_im[fi * s[2] + ki * s[3]];
                const float wr = w_re[fi * w[2] + ki * w[3]];
                const float wi = w_im[fi * w[2] + ki * w[3]];
                // (sr + i·si)(wr + i·wi) = (sr·wr − si·wi) + i(si·wr + sr·wi).
                re += sr * wr - si * wi;
                im += si * wr + sr * wi;
            }
            out_re[f] = re;
            out_im[f] = im;
        }
    }
    return out;
}

}  // namespace nerva::custom_layers::common
