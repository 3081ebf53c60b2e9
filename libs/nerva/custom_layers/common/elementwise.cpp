/*
 * Applies element-wise add, scale and divide in place with flat loops over a tensor's data. Each
 * function first checks its contiguity and shape preconditions with ZAV_CHECK, then does nothing
 * for a failed tensor. add() is add_in_place() on its by-value first operand, returned, or a
 * failed tensor of that shape when either input failed.
 */
#include "libs/nerva/custom_layers/common/elementwise.h"

#include <cstddef>

#include "libs/base/check.h"

namespace nerva::custom_layers::common {

void add_in_place(const Tensor& a, const Tensor& b) {
    // The shape check runs before the ok check, so mismatched shapes trip the check even when a
    // tensor has failed.
    ZAV_CHECK(a.slots() == b.slots() && a.is_contiguous() && b.is_contiguous(),
              "element-wise addition needs contiguous tensors of equal shape");
    if (!all_ok(a, b)) return;
    float* x = a.data();
    const float* y = b.data();
    const size_t n = a.numel();
    // Contiguity makes the data one flat run of numel floats, so a single index walks both
    // tensors.
    for (size_t i = 0; i < n; ++i) x[i] += y[i];
}

Tensor add(Tensor a, const Tensor& b) {
    // The sum is written into a's memory, and a is returned unless either input failed.
    add_in_place(a, b);
    // The failed result keeps a's shape.
    if (!all_ok(a, b)) return Tensor::failed(a.shape());
    return a;
}

void scale_in_place(const Tensor& t, float factor) {
    ZAV_CHECK(t.is_contiguous(), "element-wise scaling needs a contiguous tensor");
    if (!t.ok()) return;
    for (float& v : t.flat()) v *= factor;
}

void divide_in_place(const Tensor& t, float divisor) {
    ZAV_CHECK(t.is_contiguous(), "element-wise division needs a contiguous tensor");
    if (!t.ok()) return;
    for (float& v : t.flat()) v /= divisor;
}

}  // namespace nerva::custom_layers::common
