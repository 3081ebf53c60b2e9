#pragma once

#include <cstddef>
#include <span>

#include "core/dsp/ringbuffer/ring_storage.h"

namespace zav::dsp {

// Fixed-capacity FIFO of float samples that starts (and restarts after reset) holding `latency` zeros.
// Owned by one thread; allocates only in its constructor.
class SampleRing {
  public:
    // Allocates `capacity` samples and pushes `latency` zeros. Requires latency < capacity.
    SampleRing(std::size_t capacity, std::size_t latency);

    // Appends min(samples.size(), free()) samples; returns how many were stored.
    std::size_t push(std::span<const float> samples);
    // Moves min(destination.size(), len()) of the oldest samples into `destination`; returns how many.
    std::size_t pop(std::span<float> destination);
    // Discards everything held, then pushes `latency` zeros again.
    void reset();

    // Number of samples held.
    std::size_t len() const { return ring_.len(); }
    // Number of samples that can still be pushed.
    std::size_t free() const { return ring_.free(); }
    // Maximum number of samples held.
    std::size_t capacity() const { return ring_.capacity(); }
    // Zeros held after construction and after every reset.
    std::size_t latency() const { return latency_; }

  private:
    void push_latency();

    RingStorage<float> ring_;
    std::size_t latency_;
};

}  // namespace zav::dsp
