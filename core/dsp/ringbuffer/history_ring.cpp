#include "core/dsp/ringbuffer/history_ring.h"

#include <algorithm>
#include <utility>

#include "libs/base/check.h"

namespace zav::dsp {

namespace {

// Checked before any storage is built so that an empty history aborts with its own message.
std::size_t checked_capacity(std::size_t capacity) {
    ZAV_CHECK(capacity > 0, "assertion failed: capacity > 0");
    return capacity;
}

}  // namespace

template <class T>
HistoryRing<T>::HistoryRing(std::size_t capacity)
    : HistoryRing(capacity, make_triple_buffer<T>(checked_capacity(capacity))) {}

template <class T>
HistoryRing<T>::HistoryRing(std::size_t capacity, TripleBufferEnds<T> ends)
    : ring_(capacity), writer_(std::move(ends.writer)), reader_(std::move(ends.reader)) {}

template <class T>
void HistoryRing<T>::push_and_publish(std::span<const T> samples) {
    const std::size_t count = samples.size();
    if (count > ring_.free()) ring_.drop_oldest(count - ring_.free());
    // Still short of room only when count > capacity: the oldest input samples would be dropped anyway.
    if (count > ring_.free()) samples = samples.subspan(count - ring_.free());
    ring_.push(samples);
    publish_content();
}

template <class T>
void HistoryRing<T>::clear_and_publish() {
    ring_.clear();
    publish_content();
}

template <class T>
void HistoryRing<T>::publish_content() {
    TripleBufferSlot<T>& slot = writer_.back_slot();
    const std::span<T> data = slot.data();
    const std::size_t held = ring_.copy_out(data);
    std::fill(data.begin() + static_cast<std::ptrdiff_t>(held), data.end(), T{});
    slot.set_length(held);
    writer_.publish();
}

template <class T>
TripleBufferReader<T> HistoryRing<T>::take_reader() {
    ZAV_CHECK(reader_.has_value(), "the history reader was already taken");
    TripleBufferReader<T> reader = std::move(*reader_);
    reader_.reset();
    return reader;
}

template class HistoryRing<float>;
template class HistoryRing<std::complex<float>>;

}  // namespace zav::dsp
