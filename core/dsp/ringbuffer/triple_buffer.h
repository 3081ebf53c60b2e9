#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "libs/base/check.h"
#include "libs/base/ref_count.h"

namespace zav::dsp {

// The lock-free index exchange behind TripleBuffer, independent of the element type.
//
// Three slots are owned at any time one by the writer, one by the reader and one "in the middle".
// The shared state byte holds the middle slot's index in bits 0-1 and, in bit 2, whether the middle
// slot holds a buffer the reader has not taken yet. Publishing swaps the writer's slot into the middle;
// taking swaps the reader's slot into the middle only when bit 2 is set. The writer's compare-and-swap
// and the reader's exchange are acquire-release, so slot contents written before a publish are visible
// after the take that obtains that slot, and a slot handed back by the reader is done being read before
// the writer gets it again.
class TripleBufferState {
  public:
    // Bit 2 of the state byte: the middle slot holds an untaken buffer.
    static constexpr std::uint8_t kNewData = 4;
    // Bits 0-1 of the state byte: index of the middle slot.
    static constexpr std::uint8_t kIndexMask = 3;

    // State 2: slot 2 in the middle, nothing new. claim_writer_slot() makes the construction exchange.
    TripleBufferState() = default;

    // Construction step: exchanges the state for (0 | new), so slot 0 is offered to the reader, and
    // returns the previous middle slot (2) as the writer's own. The reader starts with slot 1.
    std::uint8_t claim_writer_slot();
    // Writer: puts `writer_index` in the middle marked new; returns the writer's new slot index.
    std::uint8_t publish(std::uint8_t writer_index);
    // Reader: if a new buffer waits, trades `reader_index` for it; returns the reader's slot index.
    std::uint8_t take_latest(std::uint8_t reader_index);

  private:
    // Alone on its cache line: the only word both threads write.
    alignas(64) std::atomic<std::uint8_t> state_{2};
};

// One slot of a TripleBuffer: fixed-capacity element storage plus the length that is valid.
template <class T>
class TripleBufferSlot {
  public:
    // `capacity` value-initialised (zero) elements, valid length 0.
    explicit TripleBufferSlot(std::size_t capacity)
        : data_(std::make_unique<T[]>(capacity)), capacity_(capacity) {}

    // All `capacity()` elements.
    std::span<T> data() { return {data_.get(), capacity_}; }
    // All `capacity()` elements, read-only.
    std::span<const T> data() const { return {data_.get(), capacity_}; }
    // The first `length()` elements.
    std::span<const T> valid() const { return {data_.get(), length_}; }
    // Number of valid elements.
    std::size_t length() const { return length_; }
    // Sets the number of valid elements. Requires length <= capacity().
    void set_length(std::size_t length) {
        ZAV_CHECK(length <= capacity_, "slot length exceeds the slot capacity");
        length_ = length;
    }
    // Number of elements the slot stores.
    std::size_t capacity() const { return capacity_; }

  private:
    std::unique_ptr<T[]> data_;
    std::size_t capacity_;
    std::size_t length_ = 0;
};

template <class T>
class TripleBufferWriter;
template <class T>
class TripleBufferReader;

// Shared part of a lock-free latest-buffer exchange from one writer thread to one reader thread: three
// slots of the same capacity and the state byte. Reached only through TripleBufferWriter and
// TripleBufferReader, which hold it by counted reference, so either end may be destroyed first.
template <class T>
class TripleBuffer : public RefCounted {
    static_assert(std::is_trivially_copyable_v<T>, "slots are exchanged as plain data");

  public:
    // Three zero-filled slots of `capacity` elements each, slot 0 offered to the reader.
    explicit TripleBuffer(std::size_t capacity)
        : slots_{TripleBufferSlot<T>(capacity), TripleBufferSlot<T>(capacity), TripleBufferSlot<T>(capacity)},
          first_writer_index_(state_.claim_writer_slot()) {}

  private:
    friend class TripleBufferWriter<T>;
    friend class TripleBufferReader<T>;

    // The reader's slot right after construction.
    static constexpr std::uint8_t kFirstReaderIndex = 1;

    TripleBufferSlot<T> slots_[3];
    TripleBufferState state_;
    std::uint8_t first_writer_index_;
};

// Writing end of a TripleBuffer. Belongs to one thread; back_slot and publish never allocate or block.
template <class T>
class TripleBufferWriter {
  public:
    // Takes the writer's side of `shared`; there must be only one writer per buffer.
    explicit TripleBufferWriter(Ref<TripleBuffer<T>> shared)
        : shared_(std::move(shared)), index_(shared_->first_writer_index_) {}

    // The slot the writer may fill before the next publish.
    TripleBufferSlot<T>& back_slot() { return shared_->slots_[index_]; }
    // Makes the back slot the latest buffer (replacing one the reader has not taken) and takes another.
    void publish() { index_ = shared_->state_.publish(index_); }

  private:
    Ref<TripleBuffer<T>> shared_;
    std::uint8_t index_;
};

// Reading end of a TripleBuffer. Belongs to one thread; take_latest never allocates or blocks.
template <class T>
class TripleBufferReader {
  public:
    // Takes the reader's side of `shared`; there must be only one reader per buffer.
    explicit TripleBufferReader(Ref<TripleBuffer<T>> shared)
        : shared_(std::move(shared)), index_(TripleBuffer<T>::kFirstReaderIndex) {}

    // Takes the most recently published buffer if one is new, else keeps the current one; returns it.
    // The slot stays the reader's, unchanged, until the next take_latest.
    const TripleBufferSlot<T>& take_latest() {
        index_ = shared_->state_.take_latest(index_);
        return shared_->slots_[index_];
    }

  private:
    Ref<TripleBuffer<T>> shared_;
    std::uint8_t index_;
};

// Both ends of one new TripleBuffer.
template <class T>
struct TripleBufferEnds {
    TripleBufferWriter<T> writer;
    TripleBufferReader<T> reader;
};

// Creates a TripleBuffer whose slots hold `capacity` elements and returns its two ends.
template <class T>
TripleBufferEnds<T> make_triple_buffer(std::size_t capacity) {
    Ref<TripleBuffer<T>> shared = Ref<TripleBuffer<T>>::make(capacity);
    return TripleBufferEnds<T>{TripleBufferWriter<T>(shared), TripleBufferReader<T>(shared)};
}

}  // namespace zav::dsp
