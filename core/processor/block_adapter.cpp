/*
 * Validates a caller's stream configuration against the model framing, derives the hop and
 * buffering latency, and builds the adapter's input and output rings. In a call, the caller pushes
 * its block with push_input, drains whole hops with next_hop, returns each processed hop with
 * push_output, and finally takes a block back with pop_output. reset returns both rings to their
 * starting fill.
 */
#include "core/processor/block_adapter.h"

#include <string>

namespace zav {

Result<BlockAdapter> BlockAdapter::configure(const AudioConfig& config, std::size_t model_hop,
                                             uint32_t model_rate) {
    // The rate is checked first because the hop is derived from it. The block size is checked
    // before the zero-hop test, so a bad block size is what gets reported when both are wrong.
    if (Status rate = check_sample_rate(config.sample_rate); !rate) return std::move(rate).error();
    const std::size_t hop = hop_at_rate(config.sample_rate, model_hop, model_rate);
    if (Status block = check_block_size(config.block_size); !block) return std::move(block).error();
    if (hop == 0) {
        return Error{ErrorKind::AudioConfigUnsupported,
                     "sample rate " + std::to_string(config.sample_rate) + " Hz gives a hop of 0 frames"};
    }
    return BlockAdapter(config, hop,
                        zav::buffering_latency(config.block_size, hop, config.variable_block_size));
}

// Each ring holds block_size + D samples. Before a push, the input holds at most D leftover
// samples and the output at most D, so one block fits in both.
BlockAdapter::BlockAdapter(const AudioConfig& config, std::size_t hop, std::size_t latency)
    : input_(config.block_size + latency, 0),
      hop_(hop, 0.0f),
      block_size_(config.block_size),
      latency_(latency),
      variable_block_size_(config.variable_block_size),
      output_(config.block_size + latency, latency) {}

bool BlockAdapter::accepts(std::size_t frames) const {
    return variable_block_size_ ? frames <= block_size_ : frames == block_size_;
}

bool BlockAdapter::push_input(std::span<const float> block) {
    // push reports how many samples it stored; anything less than the whole block counts as
    // failure.
    return input_.push(block) == block.size();
}

std::span<float> BlockAdapter::next_hop() {
    // The empty span ends the caller's drain loop once fewer than H samples remain.
    if (input_.len() < hop_.size()) return {};
    input_.pop(hop_);
    return hop_;
}

bool BlockAdapter::push_output(std::span<const float> hop) {
    return output_.push(hop) == hop.size();
}

bool BlockAdapter::pop_output(std::span<float> block) {
    // The length is checked first, so a short ring is left untouched.
    if (output_.len() < block.size()) return false;
    output_.pop(block);
    return true;
}

void BlockAdapter::reset() {
    input_.reset();
    output_.reset();
}

}  // namespace zav
