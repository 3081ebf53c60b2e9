#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <span>

#include "core/dsp/ringbuffer/ring_storage.h"
#include "core/dsp/ringbuffer/triple_buffer.h"

namespace zav::dsp {

// Keeps the newest `capacity` elements (older ones are overwritten) and, after every push, publishes a
// snapshot of its whole content through a TripleBuffer: the held elements oldest first, zero-padded to
// `capacity`, with the valid length set to the number held. The ring and the writer belong to the
// producing thread; the reader end is handed to one consumer thread. Allocates only in its constructor.
// Instantiated for float (audio history) and std::complex<float> (spectrogram history).
template <class T>
class HistoryRing {
  public:
    // Ring and three snapshot slots of `capacity` zero elements each. Requires capacity > 0.
    explicit HistoryRing(std::size_t capacity);

    // Appends `samples`, dropping the oldest held elements (and, when samples.size() > capacity, the
    // oldest of `samples` too) so the newest min(capacity, len() + samples.size()) remain; publishes.
    void push_and_publish(std::span<const T> samples);
    // Forgets all content and publishes an all-zero snapshot of valid length 0.
    void clear_and_publish();

    // Hands out the reading end of the snapshot exchange; may be called once.
    TripleBufferReader<T> take_reader();

    // Number of elements held.
    std::size_t len() const { return ring_.len(); }
    // Maximum number of elements held, and the length of every snapshot slot.
    std::size_t capacity() const { return ring_.capacity(); }

  private:
    HistoryRing(std::size_t capacity, TripleBufferEnds<T> ends);
    void publish_content();

    RingStorage<T> ring_;
    TripleBufferWriter<T> writer_;
    std::optional<TripleBufferReader<T>> reader_;
};

extern template class HistoryRing<float>;
extern template class HistoryRing<std::complex<float>>;

}  // namespace zav::dsp
