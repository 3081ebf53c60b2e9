#pragma once

#include <memory>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runner.h"

namespace zav {

// Builds the streaming runner `model` needs: the one place a new streaming runner kind is added.
// ModelTypeUnsupported for a type/network pairing no runner accepts and for the batch kinds (analysis,
// enrollment), which never drive a stream.
Result<std::unique_ptr<StreamingRunner>> build_streaming_runner(Ref<SharedModel> model);

}  // namespace zav
