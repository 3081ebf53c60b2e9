#pragma once

// Runners feed a model one spectral frame at a time: the processor and the detector call one per hop
// with the model-rate spectrum of that hop. This file holds the runner interface, the choice of runner
// kind per model, the rolling frame window networks read, the two network plug points (enhancement and
// voice activity) and the enhancement runner; vad_runner.h holds the voice-activity runner,
// tse_enhancement_runner.h the target-speaker runner and deep_filter_networks.h the networks plugged in.

#include <complex>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/nerva/arena.h"
#include "libs/zavmodel/container/model_container.h"

namespace zav {

// Which runner a model needs; fixed by its type and network.
enum class RunnerKind { Enhancement, TseEnhancement, Vad, Analyzer, Enrollment };

// The runner kind for `container`'s metadata type, provided its network is one that type allows
// (Enhancement and Enhancement48k: Dfn, FastEnhancer, Passthrough; TseEnhancement: Dfn; Vad: DfnVad;
// Analysis: AudioInsightCrnn, ObservabilityUnet; Enrollment: TitaNet). ModelTypeUnsupported otherwise.
Result<RunnerKind> select_runner_kind(const zavmodel::ModelContainer& container);

// The interface every runner offers to its owner. A runner belongs to one thread at a time; process and
// reset allocate nothing.
class Runner {
  public:
    virtual ~Runner() = default;

    // Which kind of runner this is.
    virtual RunnerKind kind() const = 0;
    // The model identifier.
    virtual const char* model_id() const = 0;
    // The model's type and settings.
    virtual const zavmodel::ModelMetadata& metadata() const = 0;
    // Runs the model on one frame of model-rate bins, in place; returns the frame's speech probability
    // when the network produces one.
    virtual std::optional<float> process(std::span<std::complex<float>> spectrum) = 0;
    // Forgets all history: the next frames see zeros in place of earlier ones, as after creation.
    virtual void reset() = 0;
    // Whether process returns a speech probability for every frame. Owners that depend on one (the
    // voice-activity detector, the gated output mixer) refuse a runner without it at creation.
    virtual bool produces_speech_probability() const = 0;
};

// The most recent S frames of F bins, as networks read them: a real plane then an imaginary plane, each
// F rows (one per bin) of S frames, oldest frame first, in one 64-byte aligned zero-initialised block:
//
//   real plane:  bin 0: [f0 f1 .. fS-1]   imaginary plane:  bin 0: [f0 f1 .. fS-1]
//                bin 1: [f0 f1 .. fS-1]                     bin 1: [f0 f1 .. fS-1]  ...
class FrameWindow {
  public:
    // Byte alignment of the block.
    static constexpr std::size_t kAlignment = 64;

    // A zeroed window of `bins` rows by `frames` frames per plane (at least one float is allocated).
    FrameWindow(std::size_t bins, std::size_t frames);

    // Drops the oldest frame of the first spectrum.size() rows and appends `spectrum` as the newest.
    // Requires frames() > 0 and spectrum.size() <= bins().
    void push(std::span<const std::complex<float>> spectrum);
    // Zeroes every frame.
    void reset();

    // The real plane, bins() × frames() floats.
    std::span<const float> real() const { return {data_.get(), bins_ * frames_}; }
    // The imaginary plane, bins() × frames() floats.
    std::span<const float> imag() const { return {data_.get() + bins_ * frames_, bins_ * frames_}; }
    // F, rows per plane.
    std::size_t bins() const { return bins_; }
    // S, frames per row.
    std::size_t frames() const { return frames_; }

  private:
    struct AlignedDelete {
        void operator()(float* data) const;
    };

    std::size_t bins_;
    std::size_t frames_;
    std::unique_ptr<float[], AlignedDelete> data_;
};

// A network an EnhancementRunner drives: reads the window, writes the enhanced newest frame.
class EnhancementNetwork {
  public:
    virtual ~EnhancementNetwork() = default;

    // S, the frames the network reads at once.
    virtual std::size_t frames() const = 0;
    // Computes one enhanced frame from `window` into `spectrum` (its first window.bins() bins at most),
    // drawing every intermediate tensor from `arenas`; returns the speech probability when the network
    // has a voice-activity head.
    virtual std::optional<float> forward(const FrameWindow& window, nerva::Arenas& arenas,
                                         std::span<std::complex<float>> spectrum) = 0;
    // Zeroes the network's recurrent state.
    virtual void reset() = 0;
    // Whether forward returns a speech probability (the network has a voice-activity head).
    virtual bool produces_speech_probability() const = 0;
};

// Builds the enhancement network `network` describes; a null network means Passthrough (nothing to run).
// This is the one place a new enhancement network is added. ModelTypeUnsupported for a network this
// build does not contain or whose records do not match their configuration.
Result<std::unique_ptr<EnhancementNetwork>> build_enhancement_network(const zavmodel::ModelNetwork& network);

// A network a VadRunner drives: reads the window and returns the newest frame's speech probability.
class VadNetwork {
  public:
    virtual ~VadNetwork() = default;

    // S, the frames the network reads at once (its df_order).
    virtual std::size_t frames() const = 0;
    // The speech probability of the newest frame of `window`, drawing every intermediate tensor from
    // `arenas`.
    virtual float forward(const FrameWindow& window, nerva::Arenas& arenas) = 0;
    // Zeroes the network's recurrent state.
    virtual void reset() = 0;
};

// Builds the voice-activity network `network` describes. This is the one place the voice-activity
// network is added. ModelTypeUnsupported for a network this build does not contain or whose records do
// not match their configuration.
Result<std::unique_ptr<VadNetwork>> build_vad_network(const zavmodel::ModelNetwork& network);

// Refuses arenas too small for a network: `dry_run` runs one forward pass (on a zero window) with them.
// A file's arena sizes were measured for its network when the file was made, and every pass draws the
// same tensors whatever the audio, so a pass that fits here fits on the audio thread too.
// ModelTypeUnsupported carrying the arena's message when the pass did not fit.
Status check_arenas_fit(nerva::Arenas& arenas, const std::function<void()>& dry_run);

// Runner of Enhancement and Enhancement48k models. Passthrough leaves the spectrum bit-identical and
// reports no probability; other networks see the frame window and overwrite the spectrum.
class EnhancementRunner final : public Runner {
  public:
    // Builds the runner for `model` with the arenas the model file sizes. ModelTypeUnsupported unless the
    // model's kind is Enhancement and its network can be built; Internal when the arenas cannot be made.
    static Result<std::unique_ptr<EnhancementRunner>> build(Ref<SharedModel> model);

    RunnerKind kind() const override { return RunnerKind::Enhancement; }
    const char* model_id() const override { return model_->id(); }
    const zavmodel::ModelMetadata& metadata() const override { return model_->container().metadata; }
    std::optional<float> process(std::span<std::complex<float>> spectrum) override;
    void reset() override;
    bool produces_speech_probability() const override;

  private:
    EnhancementRunner(Ref<SharedModel> model, std::unique_ptr<EnhancementNetwork> network,
                      nerva::Arenas arenas, std::size_t bins);

    Ref<SharedModel> model_;
    std::unique_ptr<EnhancementNetwork> network_;
    nerva::Arenas arenas_;
    FrameWindow window_;
};

// Builds the runner `model` needs. ModelTypeUnsupported for a type/network pairing no runner accepts, for
// enrollment models (they take all frames at once: EnrollmentRunner, enrollment_runner.h) and for runner
// kinds this build does not contain yet.
Result<std::unique_ptr<Runner>> build_runner(Ref<SharedModel> model);

}  // namespace zav
