#pragma once

// Layouts of the voice-activity handle and its context. Only the capi sources (and the C-interface tests
// that build a handle around a scripted network) see them.

#include "core/dsp/processors/vad/vad_shared.h"
#include "core/processor/detector_core.h"
#include "core/processor/processor_shared.h"
#include "include/zav_sdk.h"
#include "libs/base/ref_count.h"
#include "libs/model-runner/model_storage.h"

struct ZavVad {
    zav::Ref<zav::SharedModel> model;  // keeps the model alive whatever happens to its handle
    zav::DetectorCore core;
};

// The detector's shared record and the core's shared state; both may outlive the handle.
struct ZavVadContext {
    zav::Ref<zav::dsp::VadShared> vad;
    zav::Ref<zav::ProcessorShared> shared;
};
