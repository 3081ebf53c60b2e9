#pragma once

// Layouts of the processor and processor-context handles. Only the capi sources see them.

#include "core/processor/processor_core.h"
#include "core/processor/processor_shared.h"
#include "include/zav_sdk.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"

struct ZavProcessor {
    zav::Ref<zav::SharedModel> model;  // keeps the model alive whatever happens to its handle
    zav::ProcessorCore core;
};

struct ZavProcessorContext {
    zav::Ref<zav::ProcessorShared> shared;  // may outlive the processor
};
