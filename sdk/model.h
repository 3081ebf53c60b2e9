#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sdk/handles.h"

namespace zav::sdk {

// A loaded model; owns its handle. Objects made from the model keep their own reference inside the core.
class Model {
  public:
    // Loads `path` (UTF-8). Throws StatusError with the loader's status.
    static Model from_file(const std::string& path);

    // The identifier, or nullptr when the core has none.
    const char* id() const noexcept;
    uint32_t optimal_sample_rate() const;
    std::size_t optimal_block_size(uint32_t sample_rate) const;
    const ZavModel* handle() const noexcept { return handle_.get(); }

  private:
    explicit Model(ModelHandle handle) : handle_(std::move(handle)) {}
    ModelHandle handle_;
};

}  // namespace zav::sdk
