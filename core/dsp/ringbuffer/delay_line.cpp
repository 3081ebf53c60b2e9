#include "core/dsp/ringbuffer/delay_line.h"

#include "libs/base/check.h"

namespace zav::dsp {

DelayLine::DelayLine(std::size_t capacity, std::size_t delay) : ring_(capacity, delay) {}

void DelayLine::process(std::span<float> samples) {
    // The ring holds exactly `delay` samples between calls, so after pushing n it holds delay + n and
    // popping n always succeeds once the push stored everything.
    ZAV_CHECK(ring_.push(samples) == samples.size(), "assertion failed: self.rb.push(samples)");
    ZAV_CHECK(ring_.pop(samples) == samples.size(), "assertion failed: self.rb.pop(samples)");
}

}  // namespace zav::dsp
