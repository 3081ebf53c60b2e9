#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <span>

namespace zav::dsp {

// Fixed-capacity FIFO storage shared by SampleRing and HistoryRing: the two-lap index arithmetic and the
// two-run bulk copies. Owned by one thread; allocates only in its constructor.
//
// Both indices run over two laps, [0, 2 × capacity), so that full (length = capacity) and empty
// (read = write) differ without a separate count. Element i lives at storage[i mod capacity]; the held
// data is at most two contiguous runs:
//
//   storage: [ run 2 ......|          |...... run 1 ]
//             0            write      read          capacity
//
// Instantiated for float (audio) and std::complex<float> (spectrogram histories).
template <class T>
class RingStorage {
  public:
    // Zero-filled storage of `capacity` elements, empty. Requires capacity > 0.
    explicit RingStorage(std::size_t capacity);

    // Appends min(samples.size(), free()) elements from the front of `samples`; returns how many.
    std::size_t push(std::span<const T> samples);
    // Appends min(count, free()) zeros; returns how many.
    std::size_t push_zeros(std::size_t count);
    // Moves min(destination.size(), len()) of the oldest elements into `destination`; returns how many.
    std::size_t pop(std::span<T> destination);
    // Copies all held elements, oldest first, into the front of `destination` without consuming them.
    // Requires destination.size() >= len(); returns len().
    std::size_t copy_out(std::span<T> destination) const;
    // Forgets the min(count, len()) oldest elements.
    void drop_oldest(std::size_t count);
    // Forgets everything held (read index := write index).
    void clear();

    // Number of elements held.
    std::size_t len() const;
    // Number of elements that can still be pushed.
    std::size_t free() const { return capacity_ - len(); }
    // Maximum number of elements held.
    std::size_t capacity() const { return capacity_; }

  private:
    std::size_t advance(std::size_t index, std::size_t count) const;
    // Copies the `count` oldest elements (count <= len()) into the front of `destination`, in two runs.
    void copy_oldest(std::span<T> destination, std::size_t count) const;
    std::size_t slot(std::size_t index) const { return index < capacity_ ? index : index - capacity_; }

    std::size_t read_ = 0;
    std::size_t write_ = 0;
    std::unique_ptr<T[]> storage_;
    std::size_t capacity_;
};

extern template class RingStorage<float>;
extern template class RingStorage<std::complex<float>>;

}  // namespace zav::dsp
