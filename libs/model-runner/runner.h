#pragma once

// The two shapes a runner has. A streaming runner takes one spectral frame per hop and carries state
// from hop to hop (the enhancement, target-speaker and voice-activity runners, driven by a processor or
// a detector). A batch runner takes a stretch of frames at once and gives one result for the stretch,
// carrying nothing to the next stretch (the enrollment and analysis runners). Both run on model-rate
// spectra of the model's framing and draw every intermediate tensor from arenas sized by the model file.

#include <complex>
#include <cstddef>
#include <optional>
#include <span>

#include "libs/model-runner/runner_kind.h"
#include "libs/zavmodel/metadata.h"

namespace zav {

// What every runner tells its owner about itself.
class Runner {
  public:
    virtual ~Runner() = default;

    // Which kind of runner this is.
    virtual RunnerKind kind() const = 0;
    // The model identifier.
    virtual const char* model_id() const = 0;
    // The model's type and settings.
    virtual const zavmodel::ModelMetadata& metadata() const = 0;
};

// One frame in, one frame (and maybe a speech probability) out, state carried between frames. A runner
// belongs to one thread at a time; process and reset allocate nothing.
class StreamingRunner : public Runner {
  public:
    // Runs the model on one frame of model-rate bins, in place; returns the frame's speech probability
    // when the network produces one.
    virtual std::optional<float> process(std::span<std::complex<float>> spectrum) = 0;
    // Forgets all history: the next frames see zeros in place of earlier ones, as after creation.
    virtual void reset() = 0;
    // Whether process returns a speech probability for every frame. Owners that depend on one (the
    // voice-activity detector, the gated output mixer) refuse a runner without it at creation.
    virtual bool produces_speech_probability() const = 0;
};

// A stretch of frames in, one result out; nothing is carried from one run to the next. A runner belongs
// to one thread at a time; run allocates nothing.
class BatchRunner : public Runner {
  public:
    // F, the bins of each frame of a stretch.
    virtual std::size_t bins() const = 0;
    // The fewest frames a stretch may have.
    virtual std::size_t min_frames() const = 0;
    // The most frames a stretch may have (the arenas were sized for this many).
    virtual std::size_t max_frames() const = 0;
    // Floats in one result.
    virtual std::size_t result_size() const = 0;
    // Runs the network over `frames`, frame after frame of bins() bins each (oldest first), and writes
    // one result of result_size() floats into `result`. The owner (a collector) sizes the stretch, so a
    // stretch that is not a whole number of frames within [min_frames(), max_frames()], or a result of
    // another size, is a broken invariant.
    virtual void run(std::span<const std::complex<float>> frames, std::span<float> result) = 0;
};

}  // namespace zav
