#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runners.h"
#include "libs/nerva/arena.h"

namespace zav {

// Runner of Vad models: keeps the most recent df_order frames of the model spectrum in its window and
// returns the voice-activity network's speech probability for the newest one. The spectrum itself is
// left unchanged.
class VadRunner final : public Runner {
  public:
    // Builds the runner for `model`, its network from the model's DfnVad record and the arenas the model
    // file sizes. ModelTypeUnsupported unless the model is a Vad model with a DfnVad network that this
    // build can construct and whose fft_size matches the model's framing; Internal when the arenas
    // cannot be made.
    static Result<std::unique_ptr<VadRunner>> build(Ref<SharedModel> model);
    // As build, driving `network` instead of the one the model describes (tests script the probability
    // this way). ModelTypeUnsupported unless the model is a Vad model and the network reads at least one
    // frame; Internal when the arenas cannot be made.
    static Result<std::unique_ptr<VadRunner>> build(Ref<SharedModel> model,
                                                    std::unique_ptr<VadNetwork> network);

    RunnerKind kind() const override { return RunnerKind::Vad; }
    const char* model_id() const override { return model_->id(); }
    const zavmodel::ModelMetadata& metadata() const override { return model_->container().metadata; }
    // Appends the frame to the window and runs the network; always returns a probability.
    std::optional<float> process(std::span<std::complex<float>> spectrum) override;
    // Zeroes the window and the network's recurrent state.
    void reset() override;
    bool produces_speech_probability() const override { return true; }

    // The frame window the network reads: F bins of the model's framing by the network's frame count.
    const FrameWindow& window() const { return window_; }

  private:
    VadRunner(Ref<SharedModel> model, std::unique_ptr<VadNetwork> network, nerva::Arenas arenas,
              std::size_t bins);

    Ref<SharedModel> model_;
    std::unique_ptr<VadNetwork> network_;
    nerva::Arenas arenas_;
    FrameWindow window_;
};

}  // namespace zav
