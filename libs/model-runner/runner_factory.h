#pragma once

#include <memory>

#include "libs/base/error.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runner.h"

namespace zav {

// Builds the streaming runner `model` needs: the one place a new streaming runner kind is added, and the
// one place build failures get their error kind. Whatever keeps a runner from being built (a pairing no
// runner accepts, a batch kind, records that do not fit their network, arenas that cannot be made or
// are too small) means the model cannot be run here: ModelTypeUnsupported carrying the reason.
Result<std::unique_ptr<StreamingRunner>> build_streaming_runner(const Ref<SharedModel>& model);

}  // namespace zav
