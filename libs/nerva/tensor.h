#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace nerva {

class StackArena;
class HeapArena;

// Tensors have one to four dimensions; the shape is kept right-aligned in four slots.
inline constexpr size_t kMaxDims = 4;

// Sizes of the four slots (leading slots outside the tensor hold 1).
using Slots = std::array<size_t, kMaxDims>;
// Element distance between neighbours along each slot; negative for reversed views.
using SlotStrides = std::array<std::ptrdiff_t, kMaxDims>;

// Who owns the floats a tensor points at.
enum class Storage : uint8_t {
    Owned,      // a heap buffer freed with the tensor (configuration-time state only)
    StackSlot,  // a stack-arena slot, released when the tensor is dropped
    HeapBlock,  // a heap-arena block, released when the tensor is dropped
    Borrowed,   // nothing to free: model weights, scratch memory, views of other tensors
};

// A logical shape of 1 to 4 sizes; converts from a braced list or a span.
class Dims {
  public:
    Dims(std::initializer_list<size_t> sizes);
    Dims(std::span<const size_t> sizes);

    // Number of dimensions.
    size_t size() const { return ndim_; }
    // Size of logical dimension k.
    size_t operator[](size_t k) const { return sizes_[k]; }
    // The sizes as a span.
    std::span<const size_t> span() const { return {sizes_.data(), ndim_}; }

  private:
    std::array<size_t, kMaxDims> sizes_{};
    size_t ndim_ = 0;
};

// Right-aligned slots of a logical shape.
Slots slots_of(const Dims& dims);
// Contiguous (row-major) strides of four slots.
SlotStrides contiguous_strides(const Slots& slots);

// A strided view of at most four dimensions over 32-bit floats.
//
// A tensor whose data pointer is null is a *failed* tensor: it carries the shape it should have had but
// no memory. Arena allocations that do not fit return one, and every operation and layer passes a
// failed input on as a failed output without touching memory, so a network forward runs to its end
// and the caller finds the failure recorded in its `Arenas` (see arena.h).
class Tensor {
  public:
    // A failed, empty 1-D tensor.
    Tensor() = default;
    // A contiguous view over caller-owned memory (weights, test buffers); `len` floats from `data`.
    static Tensor borrowed(float* data, size_t len, const Dims& shape);
    // A view over caller-owned memory with explicit strides (one per dimension, any sign).
    static Tensor borrowed_strided(float* data, size_t len, const Dims& shape,
                                   std::span<const std::ptrdiff_t> strides);
    // A failed tensor of the given shape (no memory).
    static Tensor failed(const Dims& shape);

    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(Tensor&& other) noexcept;
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;
    ~Tensor();

    // A `Borrowed` alias with the same data, shape and strides; must not outlive this tensor.
    Tensor borrow() const;

    // False for a failed tensor (an arena allocation that did not fit somewhere upstream).
    bool ok() const { return data_ != nullptr; }
    // Who owns the memory.
    Storage storage() const { return storage_; }
    // First element.
    float* data() const { return data_; }
    // Number of floats the data pointer may address.
    size_t len() const { return len_; }
    // Number of dimensions, 1 to 4.
    size_t ndim() const { return ndim_; }
    // Logical sizes.
    std::span<const size_t> shape() const { return {slots_.data() + kMaxDims - ndim_, ndim_}; }
    // Logical strides.
    std::span<const std::ptrdiff_t> strides() const { return {strides_.data() + kMaxDims - ndim_, ndim_}; }
    // Size of logical dimension k.
    size_t dim(size_t k) const;
    // Stride of logical dimension k.
    std::ptrdiff_t stride(size_t k) const;
    // The four right-aligned slot sizes.
    const Slots& slots() const { return slots_; }
    // The four slot strides.
    const SlotStrides& slot_strides() const { return strides_; }
    // Product of the sizes.
    size_t numel() const;
    // True when the strides are the contiguous ones (strides of size-1 dimensions are ignored).
    bool is_contiguous() const;
    // Pointer to the element at a logical index (one entry per dimension).
    float* at(std::initializer_list<size_t> index) const;
    // The elements as one run; the tensor must be contiguous.
    std::span<float> flat() const;

  private:
    friend class Arenas;
    friend struct TensorAccess;

    Tensor(Storage storage, float* data, size_t len, size_t ndim, const Slots& slots,
           const SlotStrides& strides);
    void release() noexcept;

    Storage storage_ = Storage::Borrowed;
    float* data_ = nullptr;
    size_t len_ = 0;
    size_t ndim_ = 1;
    Slots slots_{1, 1, 1, 0};
    SlotStrides strides_{0, 0, 0, 1};
    // Owned: the buffer to free; StackSlot: the StackArena; HeapBlock: the HeapArena.
    void* owner_ = nullptr;
    // Stack slot or heap block index.
    uint32_t index_ = 0;
};

// A zero-filled contiguous tensor owning a heap buffer; for configuration-time state, never per call.
Tensor zeros(const Dims& shape);

// True when every tensor is ok.
template <class... T>
bool all_ok(const T&... tensors) {
    return (tensors.ok() && ...);
}

}  // namespace nerva
