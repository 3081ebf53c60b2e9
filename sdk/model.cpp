/*
 * Forwards each model call to the core and returns its out-parameter. Every call but id() goes
 * through check, so a non-zero status throws StatusError.
 */
#include "sdk/model.h"

#include "sdk/error.h"

namespace zav::sdk {

Model Model::from_file(const std::string& path) {
    ZavModel* raw = nullptr;
    check(zav_model_create_from_file(&raw, path.c_str()));
    return Model(ModelHandle(raw));
}

const char* Model::id() const noexcept {
    return zav_model_get_id(handle_.get());
}

uint32_t Model::optimal_sample_rate() const {
    uint32_t rate = 0;
    check(zav_model_get_optimal_sample_rate(handle_.get(), &rate));
    return rate;
}

// A block size of 0 is passed through unchanged. FileAnalyzer treats it as an unsupported
// configuration.
std::size_t Model::optimal_block_size(uint32_t sample_rate) const {
    std::size_t frames = 0;
    check(zav_model_get_optimal_block_size(handle_.get(), sample_rate, &frames));
    return frames;
}

}  // namespace zav::sdk
