#pragma once

// The engine's networks behind the runners' plug points (enhancement_network.h, vad_network.h): one
// adapter class per network, which turns the window into the network's input tensor and its output
// back into a frame or a probability. Today: DeepFilterNet (with its optional VAD head and speaker
// conditioner) and the dedicated DfnVad. The adapters pass the engine's build errors on as they are;
// build_streaming_runner gives every build failure its one error kind.

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "libs/base/error.h"
#include "libs/model-runner/enhancement_network.h"
#include "libs/model-runner/frame_window.h"
#include "libs/model-runner/vad_network.h"
#include "libs/nerva/arena.h"
#include "libs/nerva/custom_layers/dfn/deep_filter_net.h"
#include "libs/nerva/custom_layers/dfn/dfn_vad.h"
#include "libs/nerva/tensor.h"
#include "libs/zavmodel/container/network_records.h"

namespace zav {

// DeepFilterNet as an EnhancementNetwork; the target-speaker runner also drives it with an embedding.
class DeepFilterEnhancementNetwork final : public EnhancementNetwork {
  public:
    // Builds the network from its record; the engine's error when the record does not fit its
    // configuration.
    static Result<std::unique_ptr<DeepFilterEnhancementNetwork>> build(const zavmodel::DfnNetwork& record);

    std::size_t bins() const override { return net_.bins(); }
    std::size_t frames() const override { return net_.frames(); }
    // Runs one hop without a speaker embedding.
    std::optional<float> forward(const FrameWindow& window, nerva::Arenas& arenas,
                                 std::span<std::complex<float>> spectrum) override;
    void reset() override { net_.reset(); }
    bool produces_speech_probability() const override { return net_.has_vad_head(); }

    // Runs one hop conditioned on `embedding` ([1, embedding_dim]; null: none). Writes the enhanced
    // frame into the first spectrum.size() bins and returns the VAD head's probability, if any. When the
    // arenas run out nothing is written and nothing is returned; the arenas record the failure.
    std::optional<float> forward_conditioned(const FrameWindow& window, nerva::Arenas& arenas,
                                             std::span<std::complex<float>> spectrum,
                                             const nerva::Tensor* embedding);
    // The speaker embedding length of the conditioner, or nothing without one.
    std::optional<std::size_t> embedding_dim() const { return net_.embedding_dim(); }

  private:
    explicit DeepFilterEnhancementNetwork(nerva::custom_layers::dfn::DeepFilterNet net)
        : net_(std::move(net)) {}

    nerva::custom_layers::dfn::DeepFilterNet net_;
};

// DfnVad as a VadNetwork.
class DeepFilterVadNetwork final : public VadNetwork {
  public:
    // Builds the network from its record; the engine's error when the record does not fit its
    // configuration.
    static Result<std::unique_ptr<DeepFilterVadNetwork>> build(const zavmodel::DfnVadNetwork& record);

    std::size_t bins() const override { return net_.bins(); }
    std::size_t frames() const override { return net_.frames(); }
    // The newest frame's speech probability; 0 when the arenas run out (they record the failure).
    float forward(const FrameWindow& window, nerva::Arenas& arenas) override;
    void reset() override { net_.reset(); }

  private:
    explicit DeepFilterVadNetwork(nerva::custom_layers::dfn::DfnVad net) : net_(std::move(net)) {}

    nerva::custom_layers::dfn::DfnVad net_;
};

// The window as the [1, 2, bins, frames] tensor the networks read (a view; no copy).
nerva::Tensor window_tensor(const FrameWindow& window);

}  // namespace zav
