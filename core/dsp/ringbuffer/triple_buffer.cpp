#include "core/dsp/ringbuffer/triple_buffer.h"

namespace zav::dsp {

std::uint8_t TripleBufferState::claim_writer_slot() {
    return state_.exchange(kNewData, std::memory_order_acq_rel) & kIndexMask;
}

std::uint8_t TripleBufferState::publish(std::uint8_t writer_index) {
    std::uint8_t previous = state_.load(std::memory_order_relaxed);
    // The reader may swap the middle slot between the load and the exchange; retry with what it left.
    while (!state_.compare_exchange_weak(previous, static_cast<std::uint8_t>(writer_index | kNewData),
                                         std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    return previous & kIndexMask;
}

std::uint8_t TripleBufferState::take_latest(std::uint8_t reader_index) {
    // Only the writer sets the new-data bit and only the reader clears it, so once seen it stays set
    // until the exchange below.
    if ((state_.load(std::memory_order_relaxed) & kNewData) == 0) return reader_index;
    return state_.exchange(reader_index, std::memory_order_acq_rel) & kIndexMask;
}

}  // namespace zav::dsp
