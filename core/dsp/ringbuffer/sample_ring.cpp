#include "core/dsp/ringbuffer/sample_ring.h"

#include "libs/base/check.h"

namespace zav::dsp {

namespace {

// Checked before the storage is built so that a bad latency aborts with its own message.
std::size_t checked_capacity(std::size_t capacity, std::size_t latency) {
    ZAV_CHECK(latency < capacity, "assertion failed: latency < capacity");
    return capacity;
}

}  // namespace

SampleRing::SampleRing(std::size_t capacity, std::size_t latency)
    : ring_(checked_capacity(capacity, latency)), latency_(latency) {
    push_latency();
}

std::size_t SampleRing::push(std::span<const float> samples) {
    return ring_.push(samples);
}

std::size_t SampleRing::pop(std::span<float> destination) {
    return ring_.pop(destination);
}

void SampleRing::reset() {
    ring_.clear();
    push_latency();
}

void SampleRing::push_latency() {
    // Every latency zero needs a free place; latency < capacity guarantees it on an emptied ring.
    ZAV_CHECK(ring_.free() >= latency_, "Ringbuf should be large enough!");
    ring_.push_zeros(latency_);
}

}  // namespace zav::dsp
