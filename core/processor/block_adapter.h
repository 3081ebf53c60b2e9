#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/dsp/ringbuffer/sample_ring.h"
#include "core/processor/audio_config.h"
#include "libs/base/error.h"

namespace zav {

// Adapts caller blocks of any accepted size to the model hop H through two sample rings.
//
//   caller block ──push──► input ring ──H at a time──► hop buffer ──(pipeline)──► output ring ──pop──► caller
//                          (starts empty)                                         (starts with D zeros)
//
// With S frames received since configuration or reset, the input ring holds S mod H samples and the
// output ring D - (S mod H); D is the smallest latency that keeps the latter non-negative, so a call
// can always be answered in full. Built (and allocated) once per configuration; the processing
// operations allocate nothing.
class BlockAdapter {
  public:
    // Validates `config` against the model framing (hop and rate at the model's own rate) and builds the
    // rings. AudioConfigUnsupported for a rate outside 8000..192000, a block size outside
    // 1..kMaxBlockSize, or a rate so low that the hop becomes 0.
    static Result<BlockAdapter> configure(const AudioConfig& config, std::size_t model_hop,
                                          uint32_t model_rate);

    // True when a call of `frames` frames matches the configuration: exactly block_size (fixed) or at
    // most block_size (variable).
    bool accepts(std::size_t frames) const;

    // True when an accepted block of `frames` frames can be processed in place, hop after hop, instead of
    // passing through the rings: it is a whole number of hops (at least one) and both rings are empty,
    // so the rings would hand back exactly the block, and leave both empty again.
    bool passes_in_place(std::size_t frames) const {
        return frames != 0 && frames % hop_.size() == 0 && input_.len() == 0 && output_.len() == 0;
    }
    // Appends a caller block to the input ring; false (after storing what fits) when it does not fit.
    bool push_input(std::span<const float> block);
    // Moves the next complete hop from the input ring into the hop buffer and returns it, or returns an
    // empty span when fewer than H samples are waiting.
    std::span<float> next_hop();
    // Appends a processed hop to the output ring; false (after storing what fits) when it does not fit.
    bool push_output(std::span<const float> hop);
    // Fills `block` from the output ring; false, with nothing taken, when fewer samples are held.
    bool pop_output(std::span<float> block);
    // Discards all buffered audio: the input ring empties, the output ring holds D zeros again.
    void reset();

    // H, the model hop at the caller's rate.
    std::size_t hop() const { return hop_.size(); }
    // D, the buffering latency in frames.
    std::size_t buffering_latency() const { return latency_; }
    // Frames per call (fixed) or the most per call (variable).
    std::size_t block_size() const { return block_size_; }
    // Whether calls may carry fewer than block_size frames.
    bool variable_block_size() const { return variable_block_size_; }
    // Samples waiting in the input ring.
    std::size_t input_len() const { return input_.len(); }
    // Samples waiting in the output ring.
    std::size_t output_len() const { return output_.len(); }

  private:
    BlockAdapter(const AudioConfig& config, std::size_t hop, std::size_t latency);

    dsp::SampleRing input_;
    std::vector<float> hop_;
    std::size_t block_size_;
    std::size_t latency_;
    bool variable_block_size_;
    dsp::SampleRing output_;
};

}  // namespace zav
