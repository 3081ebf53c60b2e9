/*
 * Turns a loaded model into the streaming runner that its type and network call for.
 * select_runner_kind picks the kind, and the matching runner's build is run for it; any failure on
 * the way is reported as ModelTypeUnsupported, keeping only its message.
 */
#include "libs/model-runner/runner_factory.h"

#include <utility>

#include "libs/model-runner/enhancement_runner.h"
#include "libs/model-runner/runner_parts.h"
#include "libs/model-runner/tse_enhancement_runner.h"
#include "libs/model-runner/vad_runner.h"

namespace zav {

namespace {

Result<std::unique_ptr<StreamingRunner>> build_for_kind(const Ref<SharedModel>& model) {
    auto kind = select_runner_kind(model->container());
    if (!kind) return std::move(kind).error();
    switch (kind.value()) {
        case RunnerKind::Enhancement: {
            auto runner = EnhancementRunner::build(model);
            if (!runner) return std::move(runner).error();
            return std::unique_ptr<StreamingRunner>(std::move(runner).value());
        }
        case RunnerKind::Vad: {
            auto runner = VadRunner::build(model);
            if (!runner) return std::move(runner).error();
            return std::unique_ptr<StreamingRunner>(std::move(runner).value());
        }
        case RunnerKind::TseEnhancement: {
            auto runner = TseEnhancementRunner::build(model);
            if (!runner) return std::move(runner).error();
            return std::unique_ptr<StreamingRunner>(std::move(runner).value());
        }
        // Batch kinds are valid selections but not streaming runners, so they fall through to the
        // refusal after the switch.
        case RunnerKind::Analyzer:
        case RunnerKind::Enrollment:
            break;
    }
    return unsupported_model("analysis and enrollment runners take a stretch of frames, not a stream");
}

}  // namespace

Result<std::unique_ptr<StreamingRunner>> build_streaming_runner(const Ref<SharedModel>& model) {
    auto runner = build_for_kind(model);
    // The original error kind is dropped here, e.g. an Internal error from arena creation comes
    // back as ModelTypeUnsupported with the same message.
    if (!runner) return unsupported_model(std::move(runner).error().message);
    return runner;
}

}  // namespace zav
