#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "libs/base/error.h"
#include "libs/nerva/tensor.h"

namespace nerva {

// Every arena block starts on a cache line so vectorised kernels can use aligned loads.
inline constexpr size_t kArenaAlignment = 64;
// The stack arena tracks live slots in one 64-bit mask.
inline constexpr size_t kStackSlots = 64;
// The heap arena has a fixed descriptor table so that allocating never allocates.
inline constexpr size_t kHeapBlocks = 64;
// Largest storage of one runner's three arenas together, in bytes. The storage is allocated and cleared
// when the runner is built; a model file asking for more (real networks need a few MiB) is refused
// rather than left to exhaust the host's memory.
inline constexpr size_t kMaxArenaBytes = size_t{1} << 28;

// Why an arena allocation did not happen.
enum class ArenaFault : uint8_t {
    None,
    ScratchFull,           // the scratch region has no room left
    StackFull,             // the stack region has no room above its top slot
    StackOutOfSlots,       // all 64 stack slots are held
    HeapFragmented,        // no free heap block is large enough
    HeapOutOfDescriptors,  // splitting a block needs a descriptor and all 64 are in use
};

// Outcome of one arena allocation: the 64-byte aligned start and the slot or block index, or a fault.
struct ArenaAllocation {
    float* data = nullptr;
    uint32_t index = 0;
    ArenaFault fault = ArenaFault::None;
};

// Bump allocator for zero-initialised memory that lives as long as the arenas; never rewound.
class ScratchArena {
  public:
    ScratchArena(std::byte* start, size_t capacity) : start_(start), capacity_(capacity) {}

    // n floats, zero-filled; fault ScratchFull when they do not fit.
    ArenaAllocation allocate(size_t n);
    // Bytes handed out, alignment gaps included.
    size_t used() const { return offset_; }
    // Bytes of the region.
    size_t capacity() const { return capacity_; }

  private:
    std::byte* start_;
    size_t capacity_;
    size_t offset_ = 0;
    bool busy_ = false;
};

// Slot allocator: memory comes from the top, slots may be released in any order and their bytes
// return once every slot above them has been released too.
class StackArena {
  public:
    StackArena(std::byte* start, size_t capacity) : start_(start), capacity_(capacity) {}
    StackArena(const StackArena&) = delete;
    StackArena& operator=(const StackArena&) = delete;

    // n floats in a new top slot (contents unspecified); faults StackOutOfSlots or StackFull.
    ArenaAllocation allocate(size_t n);
    // Releases a held slot.
    void release(uint32_t slot);

    // Slots in use (one above the highest held slot).
    size_t top() const { return top_; }
    // Bytes in use, alignment gaps included.
    size_t used() const { return used_; }
    // Largest `used` seen.
    size_t peak() const { return peak_; }
    // Bit i set while slot i is held.
    uint64_t live_mask() const { return live_; }
    // Bytes of the region.
    size_t capacity() const { return capacity_; }

  private:
    std::byte* start_;
    size_t capacity_;
    std::array<size_t, kStackSlots> sizes_{};
    size_t top_ = 0;
    size_t used_ = 0;
    uint64_t live_ = 0;
    size_t peak_ = 0;
    bool busy_ = false;
};

// One heap-arena block as seen in address order.
struct HeapBlockInfo {
    size_t offset;  // from the region start
    size_t size;    // bytes, alignment gap included
    bool free;
};

// Best-fit allocator over a doubly linked list of at most 64 blocks in address order; neighbouring
// free blocks merge on release.
class HeapArena {
  public:
    HeapArena(std::byte* start, size_t capacity);
    HeapArena(const HeapArena&) = delete;
    HeapArena& operator=(const HeapArena&) = delete;

    // n floats in the smallest free block that fits (first in list order on ties); contents
    // unspecified; faults HeapFragmented or HeapOutOfDescriptors.
    ArenaAllocation allocate(size_t n);
    // Releases a used block and merges it with free neighbours.
    void release(uint32_t block);

    // Bytes in used blocks.
    size_t used() const { return used_; }
    // Largest end offset of a used block seen.
    size_t peak() const { return peak_; }
    // Bytes of the region.
    size_t capacity() const { return capacity_; }
    // Descriptors not linked into the block list.
    size_t spare_descriptors() const { return spare_count_; }
    // The block list in address order (allocates: for diagnostics and tests only).
    std::vector<HeapBlockInfo> layout() const;

  private:
    static constexpr int8_t kNone = -1;
    struct Descriptor {
        size_t size = 0;
        size_t offset = 0;
        int8_t next = kNone;
        int8_t prev = kNone;
        bool free = false;
    };

    void push_spare(int8_t descriptor);

    std::byte* start_;
    size_t capacity_;
    std::array<Descriptor, kHeapBlocks> blocks_{};
    int8_t head_ = 0;
    std::array<int8_t, kHeapBlocks> spare_{};
    size_t spare_count_ = 0;
    size_t used_ = 0;
    size_t peak_ = 0;
    bool busy_ = false;
};

// The memory of one runner: a single 64-byte aligned, zero-filled block laid out as
// [scratch | stack | heap], each region starting on a 64-byte boundary.
//
// Allocation failures never corrupt memory and never stop the program: the allocating call returns a
// failed tensor (Tensor::ok() false), the arenas record the first failure, and every operation and layer
// propagates failed inputs to failed outputs without touching memory. A runner's trial forward pass at
// construction refuses a model whose arenas do not fit (and calls `clear_failure()`); every pass draws
// the same tensors, so a failure on a later pass is a broken invariant and the runner stops the program
// (libs/model-runner/runner_parts.h).
class Arenas {
  public:
    // Allocates the storage for the three regions (byte counts from the model file). Internal error when
    // their aligned total exceeds kMaxArenaBytes or cannot be allocated.
    static zav::Result<Arenas> create(size_t scratch_bytes, size_t stack_bytes, size_t heap_bytes);

    Arenas(Arenas&&) noexcept;
    Arenas& operator=(Arenas&&) noexcept;
    // Stops the program if a stack slot or heap block is still held by a tensor.
    ~Arenas();

    // A zero-filled contiguous tensor in scratch memory (Borrowed; kept until the arenas die).
    Tensor scratch_zeros(const Dims& shape);
    // A contiguous tensor in a stack slot; contents unspecified.
    Tensor stack_tensor(const Dims& shape);
    // A contiguous tensor in a heap block; contents unspecified.
    Tensor heap_tensor(const Dims& shape);

    // True while no allocation has failed since creation or the last clear_failure().
    bool ok() const;
    // The first failure's message (empty while ok).
    std::string_view failure() const;
    // Forgets the recorded failure.
    void clear_failure();

    // The scratch region.
    const ScratchArena& scratch() const;
    // The stack region.
    const StackArena& stack() const;
    // The heap region.
    const HeapArena& heap() const;

  private:
    struct State;
    explicit Arenas(std::unique_ptr<State> state);
    Tensor finish(const ArenaAllocation& allocation, const Dims& shape, size_t n, Storage storage,
                  void* owner);

    std::unique_ptr<State> state_;
};

}  // namespace nerva
