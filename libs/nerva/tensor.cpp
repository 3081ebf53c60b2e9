/*
 * Implements shapes, the slot layout and Tensor's ownership. Every shape is right-aligned into
 * four slots behind leading size-1 slots, and each slot carries its own stride, so dim(),
 * stride(), at() and is_contiguous() all map logical index k to slot kMaxDims - ndim + k.
 * Ownership follows the Storage tag: release() frees an Owned buffer or hands the slot or block
 * index back to its arena. Moves leave the source Borrowed with null data and owner, so the
 * moved-from tensor releases nothing.
 */
#include "libs/nerva/tensor.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "libs/base/check.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/tensor_access.h"

namespace nerva {

Dims::Dims(std::initializer_list<size_t> sizes)
    : Dims(std::span<const size_t>(sizes.begin(), sizes.size())) {}

Dims::Dims(std::span<const size_t> sizes) : ndim_(sizes.size()) {
    ZAV_CHECK(ndim_ >= 1 && ndim_ <= kMaxDims, "a tensor has 1 to 4 dimensions");
    for (size_t k = 0; k < ndim_; ++k) sizes_[k] = sizes[k];
}

Slots slots_of(const Dims& dims) {
    Slots slots{1, 1, 1, 1};
    // Pads on the left: {3, 5} becomes {1, 1, 3, 5}.
    for (size_t k = 0; k < dims.size(); ++k) slots[kMaxDims - dims.size() + k] = dims[k];
    return slots;
}

SlotStrides contiguous_strides(const Slots& slots) {
    SlotStrides strides{};
    std::ptrdiff_t step = 1;
    // Works from the innermost slot outward: slots {1, 1, 3, 5} give strides {15, 15, 5, 1}.
    for (size_t s = kMaxDims; s-- > 0;) {
        strides[s] = step;
        step *= static_cast<std::ptrdiff_t>(slots[s]);
    }
    return strides;
}

Tensor::Tensor(Storage storage, float* data, size_t len, size_t ndim, const Slots& slots,
               const SlotStrides& strides)
    : storage_(storage), data_(data), len_(len), ndim_(ndim), slots_(slots), strides_(strides) {}

Tensor Tensor::borrowed(float* data, size_t len, const Dims& shape) {
    const Slots slots = slots_of(shape);
    Tensor t(Storage::Borrowed, data, len, shape.size(), slots, contiguous_strides(slots));
    // A null data pointer skips the size check, so a failed tensor can be borrowed with any
    // length.
    ZAV_CHECK(data == nullptr || t.numel() <= len, "borrowed tensor is larger than its memory");
    return t;
}

Tensor Tensor::borrowed_strided(float* data, size_t len, const Dims& shape,
                                std::span<const std::ptrdiff_t> strides) {
    ZAV_CHECK(strides.size() == shape.size(), "one stride per dimension");
    // Leading slots get stride 0; they have size 1, so they are never stepped. The extent the
    // strides reach is not checked against len.
    SlotStrides slot_strides{0, 0, 0, 0};
    for (size_t k = 0; k < shape.size(); ++k) slot_strides[kMaxDims - shape.size() + k] = strides[k];
    return Tensor(Storage::Borrowed, data, len, shape.size(), slots_of(shape), slot_strides);
}

Tensor Tensor::failed(const Dims& shape) {
    const Slots slots = slots_of(shape);
    // Has the same shape and contiguous strides as a real tensor but no memory, so ok() is false.
    return Tensor(Storage::Borrowed, nullptr, 0, shape.size(), slots, contiguous_strides(slots));
}

Tensor::Tensor(Tensor&& other) noexcept
    : storage_(other.storage_),
      data_(std::exchange(other.data_, nullptr)),
      len_(other.len_),
      ndim_(other.ndim_),
      slots_(other.slots_),
      strides_(other.strides_),
      owner_(std::exchange(other.owner_, nullptr)),
      index_(other.index_) {
    // The source is now Borrowed with null data and owner, so its destructor frees nothing.
    other.storage_ = Storage::Borrowed;
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
    if (this != &other) {
        // Frees whatever this tensor held before taking over other's memory; the self-check keeps
        // a self-move from releasing its own buffer.
        release();
        storage_ = std::exchange(other.storage_, Storage::Borrowed);
        data_ = std::exchange(other.data_, nullptr);
        len_ = other.len_;
        ndim_ = other.ndim_;
        slots_ = other.slots_;
        strides_ = other.strides_;
        owner_ = std::exchange(other.owner_, nullptr);
        index_ = other.index_;
    }
    return *this;
}

Tensor::~Tensor() {
    release();
}

// Resetting to Borrowed with a null owner at the end makes a second call a no-op.
void Tensor::release() noexcept {
    switch (storage_) {
        case Storage::Owned:
            // For tensors from zeros() the owner is the aligned_alloc buffer, so free matches that
            // allocation.
            std::free(owner_);
            break;
        case Storage::StackSlot:
            static_cast<StackArena*>(owner_)->release(index_);
            break;
        case Storage::HeapBlock:
            static_cast<HeapArena*>(owner_)->release(index_);
            break;
        case Storage::Borrowed:
            break;
    }
    storage_ = Storage::Borrowed;
    owner_ = nullptr;
}

// No owner is copied, so dropping the alias releases nothing.
Tensor Tensor::borrow() const {
    return Tensor(Storage::Borrowed, data_, len_, ndim_, slots_, strides_);
}

size_t Tensor::dim(size_t k) const {
    ZAV_CHECK(k < ndim_, "dimension index out of range");
    // With ndim 2, k 0 reads slot 2 and k 1 reads slot 3.
    return slots_[kMaxDims - ndim_ + k];
}

std::ptrdiff_t Tensor::stride(size_t k) const {
    ZAV_CHECK(k < ndim_, "dimension index out of range");
    return strides_[kMaxDims - ndim_ + k];
}

size_t Tensor::numel() const {
    // Leading slots are 1 and leave the product unchanged; a default Tensor has last slot 0 and so
    // 0 elements.
    return slots_[0] * slots_[1] * slots_[2] * slots_[3];
}

bool Tensor::is_contiguous() const {
    std::ptrdiff_t expected = 1;
    for (size_t s = kMaxDims; s-- > 0;) {
        // Slots of size 1 are never stepped, so any stride is accepted there. Shape {3, 5} with
        // strides {5, 1} passes, while {10, 1} fails at the outer slot.
        if (slots_[s] != 1 && strides_[s] != expected) return false;
        expected *= static_cast<std::ptrdiff_t>(slots_[s]);
    }
    return true;
}

float* Tensor::at(std::initializer_list<size_t> index) const {
    ZAV_CHECK(index.size() == ndim_, "one index per dimension");
    std::ptrdiff_t offset = 0;
    size_t k = 0;
    for (size_t i : index) {
        const size_t slot = kMaxDims - ndim_ + k++;
        // Each index is range-checked against its slot; negative strides can make the offset
        // negative.
        ZAV_CHECK(i < slots_[slot], "index out of range");
        offset += static_cast<std::ptrdiff_t>(i) * strides_[slot];
    }
    return data_ + offset;
}

std::span<float> Tensor::flat() const {
    ZAV_CHECK(is_contiguous(), "flat access needs a contiguous tensor");
    // A failed tensor yields an empty span at null.
    return {data_, ok() ? numel() : 0};
}

Tensor zeros(const Dims& shape) {
    const Slots slots = slots_of(shape);
    const size_t n = slots[0] * slots[1] * slots[2] * slots[3];
    // Even an empty tensor gets a (one cache line) buffer so that its data pointer marks it as ok.
    const size_t bytes = ((n * sizeof(float) + kArenaAlignment - 1) / kArenaAlignment + 1) * kArenaAlignment;
    // The byte count is rounded up to whole alignment units plus one more unit, which keeps it a
    // multiple of the alignment as aligned_alloc requires. n = 0 gives one unit, and any n whose
    // floats fit in one unit gives two.
    void* buffer = std::aligned_alloc(kArenaAlignment, bytes);
    ZAV_CHECK(buffer != nullptr, "out of memory");
    std::memset(buffer, 0, bytes);
    // The buffer is passed as owner so release() frees it; len is n, not the padded byte size.
    return TensorAccess::make(Storage::Owned, static_cast<float*>(buffer), n, shape.size(), slots,
                              contiguous_strides(slots), buffer, 0);
}

}  // namespace nerva
