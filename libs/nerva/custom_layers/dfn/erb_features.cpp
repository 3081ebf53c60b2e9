/*
 * Computes per-frame band energies of a complex spectrum window. The scaled squared magnitudes go
 * into a [frames, bins] power table on the stack arena. A single gemm then folds that table into
 * the heap [1, 1, frames, bands] result through the filterbank, and an optional log mapping
 * follows.
 */
#include "libs/nerva/custom_layers/dfn/erb_features.h"

#include <cmath>
#include <cstddef>

#include "libs/base/check.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

Tensor erb_features(const Tensor& window, float scale, const Tensor& erb_fb, bool log, Arenas& arenas) {
    ZAV_CHECK(window.ndim() == 4 && window.dim(0) == 1 && window.dim(1) == 2,
              "erb_features needs a [1, 2, bins, T] window");
    const size_t bins = window.dim(2);
    const size_t frames = window.dim(3);
    // The filterbank's rows must equal the window's bin count; its columns set the number of
    // bands.
    ZAV_CHECK(erb_fb.slots()[2] == bins, "erb_fb rows must match the window's bins");
    const size_t bands = erb_fb.slots()[3];
    Tensor out = arenas.heap_tensor({1, 1, frames, bands});
    const Tensor power = arenas.stack_tensor({frames, bins});
    // If the window, the filterbank or either allocation has failed, a failed tensor of the output
    // shape is returned and nothing is written.
    if (!all_ok(window, erb_fb, out, power)) return Tensor::failed(out.shape());

    const SlotStrides& s = window.slot_strides();
    for (size_t t = 0; t < frames; ++t) {
        float* row = power.data() + t * bins;
        for (size_t f = 0; f < bins; ++f) {
            // Addressing through slot strides accepts any layout; the offset s[1] reaches the same
            // bin and frame in the imaginary plane.
            const float* re =
                window.data() + static_cast<std::ptrdiff_t>(f) * s[2] + static_cast<std::ptrdiff_t>(t) * s[3];
            const float r = re[0] * scale;
            const float i = re[s[1]] * scale;
            row[f] = r * r + i * i;
        }
    }
    gemm(const_matrix(power), const_matrix(erb_fb),
         {out.data(), frames, bands, static_cast<std::ptrdiff_t>(bands), 1});
    if (log) {
        // The 1e-10 floor keeps log10 finite. Silence gives 10·log10(1e-10) / 40 = −2.5, and an
        // energy of 13 gives about 0.2785.
        for (float& v : out.flat()) v = 10.0f * std::log10(v + 1e-10f) / 40.0f;
    }
    return out;
}

}  // namespace nerva::custom_layers::dfn
