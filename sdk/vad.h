#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sdk/handles.h"
#include "sdk/model.h"

namespace zav::sdk {

// A detector context: the published prediction and the detector's parameters, from any thread.
class VadContext {
  public:
    bool is_speech_detected() const;
    float raw_vad_probability() const;
    void set_parameter(uint32_t id, float value);
    float get_parameter(uint32_t id) const;
    std::size_t prediction_delay() const;
    void reset();

  private:
    friend class Vad;
    explicit VadContext(VadContextHandle handle) : handle_(std::move(handle)) {}
    VadContextHandle handle_;
};

// A voice activity detector. Configuration calls throw StatusError; process returns its status.
class Vad {
  public:
    static Vad create(const Model& model, const ZavOtelConfig* otel);

    void initialize(uint32_t sample_rate, std::size_t block_size, bool variable_block_size);
    // Reads `audio` only; the detector copies what it needs.
    ZavStatus process(std::span<const float> audio) noexcept;
    VadContext context() const;

  private:
    explicit Vad(VadHandle handle) : handle_(std::move(handle)) {}
    VadHandle handle_;
};

}  // namespace zav::sdk
