#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sdk/handles.h"
#include "sdk/model.h"

namespace zav::sdk {

// A processor context: parameters, reset and delay of one processor, usable from any thread.
class ProcessorContext {
  public:
    void reset();
    void set_parameter(uint32_t id, float value);
    float get_parameter(uint32_t id) const;
    std::size_t audio_delay() const;

  private:
    friend class Processor;
    explicit ProcessorContext(ProcessorContextHandle handle) : handle_(std::move(handle)) {}
    ProcessorContextHandle handle_;
};

// An enhancement processor. Configuration calls throw StatusError; process returns its status so
// it can run where exceptions are unwelcome (outside the interpreter lock, on audio threads).
class Processor {
  public:
    // `otel` may be null: the processor then follows the environment.
    static Processor create(const Model& model, const ZavOtelConfig* otel);

    void initialize(uint32_t sample_rate, std::size_t block_size, bool variable_block_size);
    ZavStatus process(std::span<float> audio) noexcept;
    ProcessorContext context() const;

  private:
    explicit Processor(ProcessorHandle handle) : handle_(std::move(handle)) {}
    ProcessorHandle handle_;
};

}  // namespace zav::sdk
