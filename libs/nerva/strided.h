#pragma once

#include <cstddef>

#include "libs/base/check.h"
#include "libs/nerva/tensor.h"

// Engine-internal loops over the elements of strided tensors, in slot order (the last slot fastest).
namespace nerva {

// Calls f(offset) for every element of a tensor with the given slots and strides.
template <class F>
void for_each_offset(const Slots& shape, const SlotStrides& s, F&& f) {
    for (size_t i0 = 0; i0 < shape[0]; ++i0) {
        for (size_t i1 = 0; i1 < shape[1]; ++i1) {
            for (size_t i2 = 0; i2 < shape[2]; ++i2) {
                std::ptrdiff_t o = static_cast<std::ptrdiff_t>(i0) * s[0] +
                                   static_cast<std::ptrdiff_t>(i1) * s[1] +
                                   static_cast<std::ptrdiff_t>(i2) * s[2];
                for (size_t i3 = 0; i3 < shape[3]; ++i3, o += s[3]) f(o);
            }
        }
    }
}

// Calls f(offset_a, offset_b) for every element position of two tensors of the same slots.
template <class F>
void for_each_offset2(const Slots& shape, const SlotStrides& sa, const SlotStrides& sb, F&& f) {
    for (size_t i0 = 0; i0 < shape[0]; ++i0) {
        for (size_t i1 = 0; i1 < shape[1]; ++i1) {
            for (size_t i2 = 0; i2 < shape[2]; ++i2) {
                const auto p0 = static_cast<std::ptrdiff_t>(i0);
                const auto p1 = static_cast<std::ptrdiff_t>(i1);
                const auto p2 = static_cast<std::ptrdiff_t>(i2);
                std::ptrdiff_t oa = p0 * sa[0] + p1 * sa[1] + p2 * sa[2];
                std::ptrdiff_t ob = p0 * sb[0] + p1 * sb[1] + p2 * sb[2];
                for (size_t i3 = 0; i3 < shape[3]; ++i3, oa += sa[3], ob += sb[3]) f(oa, ob);
            }
        }
    }
}

// Calls f(offset) with the first element of every run along the last slot.
template <class F>
void for_each_run(const Slots& shape, const SlotStrides& s, F&& f) {
    for (size_t i0 = 0; i0 < shape[0]; ++i0) {
        for (size_t i1 = 0; i1 < shape[1]; ++i1) {
            for (size_t i2 = 0; i2 < shape[2]; ++i2) {
                f(static_cast<std::ptrdiff_t>(i0) * s[0] + static_cast<std::ptrdiff_t>(i1) * s[1] +
                  static_cast<std::ptrdiff_t>(i2) * s[2]);
            }
        }
    }
}

// Element reads of a three-dimensional tensor inside hot loops: the layout is read once, and the
// per-element bounds check is a debug check (the loops derive their indices from the shape).
class Strided3 {
  public:
    explicit Strided3(const Tensor& t) : data_(t.data()), dims_{t.dim(0), t.dim(1), t.dim(2)} {
        ZAV_CHECK(t.ndim() == 3, "a three-dimensional view needs a three-dimensional tensor");
        for (size_t k = 0; k < 3; ++k) strides_[k] = t.stride(k);
    }

    // The element at (i, j, k).
    float operator()(size_t i, size_t j, size_t k) const {
        ZAV_DCHECK(i < dims_[0] && j < dims_[1] && k < dims_[2], "index out of range");
        return data_[static_cast<std::ptrdiff_t>(i) * strides_[0] +
                     static_cast<std::ptrdiff_t>(j) * strides_[1] +
                     static_cast<std::ptrdiff_t>(k) * strides_[2]];
    }

  private:
    const float* data_;
    size_t dims_[3];
    std::ptrdiff_t strides_[3];
};

}  // namespace nerva
