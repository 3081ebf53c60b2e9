#pragma once

#include <cstddef>
#include <span>

#include "core/dsp/ringbuffer/sample_ring.h"

namespace zav::dsp {

// Fixed delay: samples come out `delay` samples after they went in; the first `delay` outputs after
// construction or reset are zeros. Owned by one thread; allocates only in its constructor.
class DelayLine {
  public:
    // A ring of `capacity` samples pre-filled with `delay` zeros. Requires delay < capacity; every
    // process() call must carry at most capacity - delay samples.
    DelayLine(std::size_t capacity, std::size_t delay);

    // Replaces `samples` (in place) by the stream delayed by `delay` samples.
    void process(std::span<float> samples);
    // Forgets the held samples; the next `delay` outputs are zeros again.
    void reset() { ring_.reset(); }

    // The delay in samples.
    std::size_t delay() const { return ring_.latency(); }
    // Capacity of the underlying ring.
    std::size_t capacity() const { return ring_.capacity(); }

  private:
    SampleRing ring_;
};

}  // namespace zav::dsp
