/*
 * Splits one 64-byte aligned, zero-filled allocation into scratch, stack and heap regions and runs
 * a separate allocator over each: a bump pointer that never rewinds, a slot stack whose bytes come
 * back only from the top, and a best-fit block list over a fixed table of 64 descriptors. The
 * Arenas tensor methods turn a shape into an element count, ask the matching region for room and
 * pass the outcome to finish. finish either wraps the memory in a tensor that carries the region
 * and its slot or block index, or records the first failure's message and returns a failed tensor.
 * Each region's allocate and release run under an exclusive-use flag that stops the program on
 * re-entry.
 */
#include "libs/nerva/arena.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "libs/base/check.h"
#include "libs/nerva/tensor_access.h"

namespace nerva {
namespace {

// Sentinel for a size that overflowed. Every region is at most kMaxArenaBytes, so a request of
// this many bytes fails every fit check.
constexpr size_t kNoRoom = std::numeric_limits<size_t>::max();

// Rounds up to the arena alignment; kNoRoom when that overflows.
size_t round64(size_t bytes) {
    // bytes + 63 wraps exactly when bytes exceeds kNoRoom - 63. Example: round64(100) = 128,
    // round64(128) = 128, round64(0) = 0.
    if (bytes > kNoRoom - (kArenaAlignment - 1)) return kNoRoom;
    return (bytes + kArenaAlignment - 1) / kArenaAlignment * kArenaAlignment;
}

// Byte count of n floats; kNoRoom when that overflows.
size_t float_bytes(size_t n) {
    // n * 4 wraps once n exceeds kNoRoom / 4, so that is tested before multiplying.
    return n > kNoRoom / sizeof(float) ? kNoRoom : n * sizeof(float);
}

// The arenas' exclusive-use flag: catches re-entrant use, it is not a lock.
class ExclusiveUse {
  public:
    // A second guard on the same flag while the first is still alive fails the check and stops the
    // program. The destructor clears the flag on every return path, fault returns included.
    explicit ExclusiveUse(bool& busy) : busy_(busy) {
        ZAV_CHECK(!busy_, "arena is already in use");
        busy_ = true;
    }
    ~ExclusiveUse() { busy_ = false; }
    ExclusiveUse(const ExclusiveUse&) = delete;
    ExclusiveUse& operator=(const ExclusiveUse&) = delete;

  private:
    bool& busy_;
};

// Offset of the next 64-byte boundary at or after `offset` inside a region starting at `start`.
size_t aligned_offset(const std::byte* start, size_t offset) {
    // Rounds the absolute address, not the offset. Every region start is 64-aligned, so this
    // equals rounding the offset. The mask form needs kArenaAlignment to be a power of two.
    // Example: offset 12 from an aligned start gives 64, and offset 64 stays 64.
    const auto address = reinterpret_cast<uintptr_t>(start) + offset;
    const uintptr_t aligned = (address + kArenaAlignment - 1) & ~uintptr_t{kArenaAlignment - 1};
    return offset + static_cast<size_t>(aligned - address);
}

// The block comes from std::aligned_alloc, so it must be released with std::free rather than
// delete.
struct FreeDeleter {
    void operator()(std::byte* p) const { std::free(p); }
};

}  // namespace

// Bump allocation: align offset_, check the fit, advance offset_ and zero the bytes. offset_ only
// grows, so no scratch byte is handed out twice.
ArenaAllocation ScratchArena::allocate(size_t n) {
    ExclusiveUse use(busy_);
    const size_t start = aligned_offset(start_, offset_);
    const size_t bytes = float_bytes(n);
    // Testing start > capacity_ first keeps capacity_ - start from wrapping, and comparing against
    // the remainder avoids computing start + bytes. Example: capacity 128 and offset_ 12 after
    // three floats; 16 floats then start at 64 and need 64 bytes, exactly what is left. On failure
    // offset_ is unchanged.
    if (start > capacity_ || bytes > capacity_ - start) return {.fault = ArenaFault::ScratchFull};
    offset_ = start + bytes;
    std::memset(start_ + start, 0, bytes);
    return {.data = reinterpret_cast<float*>(start_ + start)};
}

// The new slot is always top_, one above the highest held slot. Released slots under a live one
// are not reused until top_ falls past them. used_ equals the sum of sizes_ below top_, which is
// also the offset where the next slot may begin.
ArenaAllocation StackArena::allocate(size_t n) {
    ExclusiveUse use(busy_);
    // The slot count is tested before size, so a full mask reports StackOutOfSlots even when the
    // bytes would fit.
    if (top_ >= kStackSlots) return {.fault = ArenaFault::StackOutOfSlots};
    const size_t start = aligned_offset(start_, used_);
    const size_t bytes = float_bytes(n);
    if (start > capacity_ || bytes > capacity_ - start) return {.fault = ArenaFault::StackFull};
    const auto slot = static_cast<uint32_t>(top_);
    // The slot's size includes its alignment gap so that releasing it returns exactly what it took.
    const size_t size = start + bytes - used_;
    // Example: after a 64-byte slot, 3 floats start at 64 with size 12, making used_ 76. Five more
    // floats then start at 128 and take size 128 + 20 - 76 = 72, making used_ 148.
    live_ |= uint64_t{1} << slot;
    sizes_[slot] = size;
    top_ += 1;
    used_ += size;
    peak_ = std::max(peak_, used_);
    return {.data = reinterpret_cast<float*>(start_ + start), .index = slot};
}

// Clears the slot's bit and sets top_ to one above the highest remaining bit. It then gives back
// the sizes of every slot from there up to the old top, including slots released earlier that were
// held under a live one.
void StackArena::release(uint32_t slot) {
    ExclusiveUse use(busy_);
    // A slot that is out of range, was never allocated or is already released stops the program.
    ZAV_CHECK(slot < kStackSlots && (live_ >> slot & 1) != 0, "stack slot is not held");
    live_ &= ~(uint64_t{1} << slot);
    // Example: live_ 0b101 after releasing slot 1 keeps top 3 and frees nothing. Releasing slot 2
    // then leaves 0b001, countl_zero 63 and a new top of 1, and subtracts sizes_[1] and sizes_[2].
    const size_t new_top = live_ == 0 ? 0 : kStackSlots - static_cast<size_t>(std::countl_zero(live_));
    for (size_t s = new_top; s < top_; ++s) {
        used_ -= sizes_[s];
        sizes_[s] = 0;
    }
    top_ = new_top;
}

// Descriptor 0 starts as the one free block spanning the region and stays the list head. Splits
// insert after the chosen block, and merges fold a block into its predecessor.
HeapArena::HeapArena(std::byte* start, size_t capacity) : start_(start), capacity_(capacity) {
    blocks_[0] = {.size = capacity, .offset = 0, .next = kNone, .prev = kNone, .free = true};
    // Spare descriptors are popped from the end: 1 is taken first.
    for (size_t i = 1; i < kHeapBlocks; ++i) push_spare(static_cast<int8_t>(kHeapBlocks - i));
}

// Resets the descriptor and pushes its index on the spare stack. Descriptor 0 is never pushed, so
// at most 63 of the 64 entries are used.
void HeapArena::push_spare(int8_t descriptor) {
    // Spare descriptors read as free so that releasing one is caught like a double release.
    blocks_[descriptor] = Descriptor{.free = true};
    spare_[spare_count_++] = descriptor;
}

// Best fit over the list in address order. Each free block is charged its own alignment gap, so
// need is the gap plus the requested bytes, and the smallest block with size >= need wins.
ArenaAllocation HeapArena::allocate(size_t n) {
    ExclusiveUse use(busy_);
    const size_t bytes = float_bytes(n);
    int8_t best = kNone;
    size_t best_need = 0;
    for (int8_t i = head_; i != kNone; i = blocks_[i].next) {
        const Descriptor& d = blocks_[i];
        if (!d.free) continue;
        const size_t gap = aligned_offset(start_, d.offset) - d.offset;
        // Skips a block when gap + bytes would wrap, as when bytes is kNoRoom.
        if (bytes > kNoRoom - gap) continue;
        const size_t need = gap + bytes;
        // Strictly smaller wins, so the first block in list order wins ties.
        if (d.size >= need && (best == kNone || d.size < blocks_[best].size)) {
            best = i;
            best_need = need;
        }
    }
    if (best == kNone) return {.fault = ArenaFault::HeapFragmented};

    Descriptor& chosen = blocks_[best];
    // A larger block is split: the chosen descriptor keeps [offset, offset + need), and a spare
    // descriptor takes the free remainder right after it in the list. An exact fit needs no spare.
    if (chosen.size > best_need) {
        // Returns before any change, so a fault leaves the list as it was.
        if (spare_count_ == 0) return {.fault = ArenaFault::HeapOutOfDescriptors};
        const int8_t split = spare_[--spare_count_];
        blocks_[split] = {.size = chosen.size - best_need,
                          .offset = chosen.offset + best_need,
                          .next = chosen.next,
                          .prev = best,
                          .free = true};
        if (chosen.next != kNone) blocks_[chosen.next].prev = split;
        chosen.next = split;
        chosen.size = best_need;
    }
    // The block begins at its unaligned offset and counts its gap; the data pointer sits at the
    // aligned point inside it. Example: after a 4-byte block at 0, one float gets offset 4, gap
    // 60, size 64, data at 64, and used_ becomes 68.
    chosen.free = false;
    used_ += chosen.size;
    // peak_ is the furthest end offset reached, not the largest used_.
    peak_ = std::max(peak_, chosen.offset + chosen.size);
    const size_t start = aligned_offset(start_, chosen.offset);
    return {.data = reinterpret_cast<float*>(start_ + start), .index = static_cast<uint32_t>(best)};
}

// Marks the block free, merges a free following block into it, then folds it into a free
// predecessor. Releasing a block between two free ones therefore leaves one block owned by the
// predecessor and returns two descriptors to the spares.
void HeapArena::release(uint32_t block) {
    ExclusiveUse use(busy_);
    ZAV_CHECK(block < kHeapBlocks && !blocks_[block].free, "heap block is not in use");
    const auto self = static_cast<int8_t>(block);
    Descriptor& d = blocks_[self];
    d.free = true;
    used_ -= d.size;

    const int8_t next = d.next;
    if (next != kNone && blocks_[next].free) {
        d.size += blocks_[next].size;
        d.next = blocks_[next].next;
        if (d.next != kNone) blocks_[d.next].prev = self;
        push_spare(next);
    }
    const int8_t prev = d.prev;
    if (prev != kNone && blocks_[prev].free) {
        blocks_[prev].size += d.size;
        blocks_[prev].next = d.next;
        if (d.next != kNone) blocks_[d.next].prev = prev;
        push_spare(self);
    }
}

std::vector<HeapBlockInfo> HeapArena::layout() const {
    std::vector<HeapBlockInfo> out;
    for (int8_t i = head_; i != kNone; i = blocks_[i].next) {
        out.push_back({blocks_[i].offset, blocks_[i].size, blocks_[i].free});
    }
    return out;
}

// Owns the storage through block; the three regions only point into it.
struct Arenas::State {
    std::unique_ptr<std::byte, FreeDeleter> block;
    ScratchArena scratch;
    StackArena stack;
    HeapArena heap;
    bool failed = false;
    // Formatted once, when the failure happens, so that reporting it allocates nothing.
    char message[192] = {};

    // Each region gets its requested byte count as capacity, while the starts use rounded offsets,
    // so the padding between regions belongs to none of them.
    State(std::byte* memory, size_t scratch_bytes, size_t stack_offset, size_t stack_bytes,
          size_t heap_offset, size_t heap_bytes)
        : block(memory),
          scratch(memory, scratch_bytes),
          stack(memory + stack_offset, stack_bytes),
          heap(memory + heap_offset, heap_bytes) {}
};

// The stack goes at round64(scratch) and the heap after round64(stack), and every sum is checked
// for wrapping first. Example: 100, 130 and 70 bytes put the stack at 128 and the heap at 320, and
// round the 390-byte total up to 448.
zav::Result<Arenas> Arenas::create(size_t scratch_bytes, size_t stack_bytes, size_t heap_bytes) {
    const size_t stack_offset = round64(scratch_bytes);
    const size_t stack_size = round64(stack_bytes);
    if (stack_offset == kNoRoom || stack_size == kNoRoom || stack_size > kNoRoom - stack_offset) {
        return zav::Error{zav::ErrorKind::Internal, "Arena sizes are too large"};
    }
    const size_t heap_offset = stack_offset + stack_size;
    // The second test catches a sum that does not wrap but would wrap when rounded up to 64.
    if (heap_bytes > kNoRoom - heap_offset || round64(heap_offset + heap_bytes) == kNoRoom) {
        return zav::Error{zav::ErrorKind::Internal, "Arena sizes are too large"};
    }
    // At least one byte; aligned_alloc wants a multiple of the alignment.
    const size_t total = round64(std::max<size_t>(heap_offset + heap_bytes, 1));
    // The limit is checked before allocating, so an oversized request costs neither an allocation
    // nor clearing.
    if (total > kMaxArenaBytes) {
        return zav::Error{zav::ErrorKind::Internal, "Arena sizes total " + std::to_string(total) +
                                                        " bytes, more than the " +
                                                        std::to_string(kMaxArenaBytes) + " bytes allowed"};
    }
    auto* memory = static_cast<std::byte*>(std::aligned_alloc(kArenaAlignment, total));
    if (memory == nullptr) return zav::Error{zav::ErrorKind::Internal, "Arena storage allocation failed"};
    // Zeroing the whole block is what makes the first use of stack and heap memory read zero;
    // reuse does not clear it again.
    std::memset(memory, 0, total);
    return Arenas(
        std::make_unique<State>(memory, scratch_bytes, stack_offset, stack_bytes, heap_offset, heap_bytes));
}

Arenas::Arenas(std::unique_ptr<State> state) : state_(std::move(state)) {}
Arenas::Arenas(Arenas&&) noexcept = default;
Arenas& Arenas::operator=(Arenas&&) noexcept = default;

// A moved-from Arenas has no state and is skipped. Scratch is not checked because it is never
// given back.
Arenas::~Arenas() {
    if (state_) {
        ZAV_CHECK(state_->stack.top() == 0 && state_->heap.used() == 0,
                  "arenas destroyed while tensors still hold their memory");
    }
}

// On a fault, only the first failure since creation or clear_failure formats a message; later
// faults return failed tensors and keep that message. On success the tensor gets contiguous
// strides, the region as owner (null for scratch) and the slot or block index.
Tensor Arenas::finish(const ArenaAllocation& allocation, const Dims& shape, size_t n, Storage storage,
                      void* owner) {
    if (allocation.fault != ArenaFault::None) {
        if (!state_->failed) {
            state_->failed = true;
            // n may be kNoRoom from an overflowing shape; it is then reported as the byte count.
            const size_t bytes = float_bytes(n);
            const HeapArena& heap = state_->heap;
            const StackArena& stack = state_->stack;
            const ScratchArena& scratch = state_->scratch;
            char* out = state_->message;
            const size_t size = sizeof(state_->message);
            switch (allocation.fault) {
                case ArenaFault::HeapFragmented:
                    std::snprintf(out, size,
                                  "Failed to allocate %zu bytes: memory is too fragmented (%zu bytes free)",
                                  bytes, heap.capacity() - heap.used());
                    break;
                case ArenaFault::HeapOutOfDescriptors:
                    std::snprintf(out, size,
                                  "Failed to allocate %zu bytes: all %zu heap arena blocks are in use", bytes,
                                  kHeapBlocks);
                    break;
                case ArenaFault::StackOutOfSlots:
                    std::snprintf(out, size,
                                  "Failed to allocate %zu bytes: all %zu stack arena slots are in use", bytes,
                                  kStackSlots);
                    break;
                case ArenaFault::StackFull:
                    std::snprintf(out, size,
                                  "Failed to allocate %zu bytes: stack arena full (%zu of %zu bytes used)",
                                  bytes, stack.used(), stack.capacity());
                    break;
                case ArenaFault::ScratchFull:
                    std::snprintf(out, size,
                                  "Failed to allocate %zu bytes: scratch arena full (%zu of %zu bytes used)",
                                  bytes, scratch.used(), scratch.capacity());
                    break;
                // Not reached, since the outer test excludes it.
                case ArenaFault::None:
                    break;
            }
        }
        return Tensor::failed(shape);
    }
    const Slots slots = slots_of(shape);
    return TensorAccess::make(storage, allocation.data, n, shape.size(), slots, contiguous_strides(slots),
                              owner, allocation.index);
}

namespace {

// Element count of a shape; kNoRoom when it overflows (the allocation then fails as too large).
size_t checked_numel(const Dims& shape) {
    // Starts at 1, so an empty shape counts one element and any zero extent gives zero.
    size_t n = 1;
    for (size_t k = 0; k < shape.size(); ++k) {
        // On overflow the builtin returns true, and kNoRoom then makes float_bytes and every
        // region refuse the request.
        if (__builtin_mul_overflow(n, shape[k], &n)) return kNoRoom;
    }
    return n;
}

}  // namespace

Tensor Arenas::scratch_zeros(const Dims& shape) {
    const size_t n = checked_numel(shape);
    // Borrowed storage with no owner: nothing is released for scratch.
    return finish(state_->scratch.allocate(n), shape, n, Storage::Borrowed, nullptr);
}

Tensor Arenas::stack_tensor(const Dims& shape) {
    const size_t n = checked_numel(shape);
    // The stack itself is the owner, paired with the slot index that allocate returned.
    return finish(state_->stack.allocate(n), shape, n, Storage::StackSlot, &state_->stack);
}

Tensor Arenas::heap_tensor(const Dims& shape) {
    const size_t n = checked_numel(shape);
    return finish(state_->heap.allocate(n), shape, n, Storage::HeapBlock, &state_->heap);
}

bool Arenas::ok() const {
    return !state_->failed;
}

std::string_view Arenas::failure() const {
    return state_->failed ? state_->message : std::string_view();
}

void Arenas::clear_failure() {
    state_->failed = false;
    // Emptying the message lets the next failure be recorded afresh.
    state_->message[0] = '\0';
}

const ScratchArena& Arenas::scratch() const {
    return state_->scratch;
}
const StackArena& Arenas::stack() const {
    return state_->stack;
}
const HeapArena& Arenas::heap() const {
    return state_->heap;
}

}  // namespace nerva
