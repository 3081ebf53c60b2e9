#pragma once

#include "libs/base/error.h"
#include "libs/zavmodel/container/model_container.h"

namespace zav {

// Which runner a model needs; fixed by its type and network.
enum class RunnerKind { Enhancement, TseEnhancement, Vad, Analyzer, Enrollment };

// The runner kind for `container`'s metadata type, provided its network is one that type allows
// (Enhancement and Enhancement48k: Dfn, FastEnhancer, Passthrough; TseEnhancement: Dfn; Vad: DfnVad;
// Analysis: AudioInsightCrnn, ObservabilityUnet; Enrollment: TitaNet). ModelTypeUnsupported otherwise.
Result<RunnerKind> select_runner_kind(const zavmodel::ModelContainer& container);

}  // namespace zav
