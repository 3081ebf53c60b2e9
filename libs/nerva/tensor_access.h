#pragma once

#include "libs/nerva/tensor.h"

namespace nerva {

// Engine-internal constructor and re-layout access to Tensor, used by the arenas and the tensor
// operations. Network code builds tensors through those, never through this.
struct TensorAccess {
    // A tensor with every field given; `owner` and `index` as documented on Tensor.
    static Tensor make(Storage storage, float* data, size_t len, size_t ndim, const Slots& slots,
                       const SlotStrides& strides, void* owner, uint32_t index) {
        Tensor t(storage, data, len, ndim, slots, strides);
        t.owner_ = owner;
        t.index_ = index;
        return t;
    }

    // Replaces the layout of `t` in place; storage and ownership are kept.
    static void relayout(Tensor& t, float* data, size_t len, size_t ndim, const Slots& slots,
                         const SlotStrides& strides) {
        t.data_ = data;
        t.len_ = len;
        t.ndim_ = ndim;
        t.slots_ = slots;
        t.strides_ = strides;
    }
};

}  // namespace nerva
