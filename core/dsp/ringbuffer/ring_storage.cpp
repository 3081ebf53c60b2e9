/*
 * Implements RingStorage, a fixed-capacity FIFO whose read and write indices both run over [0, 2 ×
 * capacity). Positions are mapped into the storage with slot(), and the difference between the
 * indices gives the length. push, push_zeros and copy_oldest each copy in at most two runs: from
 * the mapped position up to the end of the storage, then from its start. pop and drop_oldest move
 * only the read index, while clear() simply sets it equal to the write index.
 */
#include "core/dsp/ringbuffer/ring_storage.h"

#include <algorithm>
#include <limits>

#include "libs/base/check.h"

namespace zav::dsp {

template <class T>
RingStorage<T>::RingStorage(std::size_t capacity) : capacity_(capacity) {
    ZAV_CHECK(capacity > 0, "assertion failed: capacity > 0");
    // Two laps of indices must fit in size_t.
    ZAV_CHECK(capacity <= std::numeric_limits<std::size_t>::max() / 2, "ring capacity too large");
    storage_ = std::make_unique<T[]>(capacity);
}

template <class T>
std::size_t RingStorage<T>::advance(std::size_t index, std::size_t count) const {
    // count <= capacity, so one subtraction brings the sum back into [0, 2 × capacity).
    const std::size_t next = index + count;
    // With capacity 5, index 8 advanced by 4 gives 12, and 12 - 10 = 2.
    return next >= 2 * capacity_ ? next - 2 * capacity_ : next;
}

template <class T>
std::size_t RingStorage<T>::len() const {
    // When the write index has passed the end of the second lap, it is behind the read index. With
    // capacity 5, read 8 and write 2, the length is 2 + 10 - 8 = 4.
    return write_ >= read_ ? write_ - read_ : write_ + 2 * capacity_ - read_;
}

template <class T>
std::size_t RingStorage<T>::push(std::span<const T> samples) {
    const std::size_t count = std::min(samples.size(), free());
    const std::size_t start = slot(write_);
    // With capacity 5 and write index 7 (slot 2), pushing 4 writes 3 elements at slots 2..4 and
    // the remaining 1 at slot 0.
    const std::size_t first = std::min(count, capacity_ - start);
    std::copy_n(samples.data(), first, storage_.get() + start);
    std::copy_n(samples.data() + first, count - first, storage_.get());
    write_ = advance(write_, count);
    return count;
}

template <class T>
std::size_t RingStorage<T>::push_zeros(std::size_t count) {
    count = std::min(count, free());
    const std::size_t start = slot(write_);
    const std::size_t first = std::min(count, capacity_ - start);
    std::fill_n(storage_.get() + start, first, T{});
    std::fill_n(storage_.get(), count - first, T{});
    write_ = advance(write_, count);
    return count;
}

template <class T>
void RingStorage<T>::copy_oldest(std::span<T> destination, std::size_t count) const {
    const std::size_t start = slot(read_);
    const std::size_t first = std::min(count, capacity_ - start);
    std::copy_n(storage_.get() + start, first, destination.data());
    std::copy_n(storage_.get(), count - first, destination.data() + first);
}

template <class T>
std::size_t RingStorage<T>::copy_out(std::span<T> destination) const {
    const std::size_t count = len();
    // Aborts rather than truncating, so callers always get the whole content.
    ZAV_CHECK(destination.size() >= count, "destination is shorter than the ring content");
    copy_oldest(destination, count);
    return count;
}

template <class T>
std::size_t RingStorage<T>::pop(std::span<T> destination) {
    const std::size_t count = std::min(destination.size(), len());
    copy_oldest(destination, count);
    read_ = advance(read_, count);
    return count;
}

template <class T>
void RingStorage<T>::drop_oldest(std::size_t count) {
    // Clamped to len(), so the read index never passes the write index.
    read_ = advance(read_, std::min(count, len()));
}

template <class T>
void RingStorage<T>::clear() {
    // The storage is left as it is. The old values can no longer be reached and are overwritten by
    // later pushes.
    read_ = write_;
}

template class RingStorage<float>;
template class RingStorage<std::complex<float>>;

}  // namespace zav::dsp
