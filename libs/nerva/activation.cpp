/*
 * Applies element-wise activations in place, either to a whole tensor or to one contiguous run
 * with a bias added first. Both entry points get the element function from visit_activation and
 * pass it to the same four-wide loop. For a non-contiguous tensor, a walk over its strided offsets
 * takes the loop's place.
 */
#include "libs/nerva/activation.h"

#include "libs/nerva/strided.h"

namespace nerva {
namespace {

template <class F>
void apply_run(float* x, size_t n, F f) {
    size_t i = 0;
    // Four elements per step, then the tail: for n = 7 the loop covers 0 to 3 and the tail covers
    // 4 to 6.
    for (; i + 4 <= n; i += 4) {
        x[i] = f(x[i]);
        x[i + 1] = f(x[i + 1]);
        x[i + 2] = f(x[i + 2]);
        x[i + 3] = f(x[i + 3]);
    }
    for (; i < n; ++i) x[i] = f(x[i]);
}

template <class F>
void apply(const Tensor& t, F f) {
    if (!t.ok()) return;
    float* x = t.data();
    if (t.is_contiguous()) return apply_run(x, t.numel(), f);
    for_each_offset(t.slots(), t.slot_strides(), [&](std::ptrdiff_t o) { x[o] = f(x[o]); });
}

// The activation of a shifted value, as one functor for `apply_run`.
template <class F>
auto shifted(float bias, F f) {
    return [bias, f](float x) { return f(x + bias); };
}

}  // namespace

std::optional<Activation> activation_from_code(uint32_t code) {
    // Codes 0 to 6 map directly onto the enum; 7 and above give nothing.
    if (code > static_cast<uint32_t>(Activation::Linear)) return std::nullopt;
    return static_cast<Activation>(code);
}

void activate(const Tensor& t, Activation activation) {
    // Linear leaves every value as it is, so the tensor is not walked at all.
    if (activation == Activation::Linear) return;
    visit_activation(activation, [&](auto f) { apply(t, f); });
}

void bias_activate(std::span<float> run, float bias, std::optional<Activation> activation) {
    visit_activation(activation, [&](auto f) { apply_run(run.data(), run.size(), shifted(bias, f)); });
}

}  // namespace nerva
