/*
 * Maps a model container to its runner kind by visiting its metadata type and checking that the
 * network variant is one that type allows. Any other pairing yields ModelTypeUnsupported with a
 * message naming the accepted networks.
 */
#include "libs/model-runner/runner_kind.h"

#include <type_traits>
#include <variant>

#include "libs/model-runner/runner_parts.h"

namespace zav {

namespace {

using zavmodel::ModelNetwork;

template <class... Networks>
bool holds_one_of(const ModelNetwork& network) {
    // A fold over ||, true when the variant currently holds any of the listed alternatives, e.g.
    // holds_one_of<DfnNetwork>(network) for a Dfn network.
    return (std::holds_alternative<Networks>(network) || ...);
}

}  // namespace

Result<RunnerKind> select_runner_kind(const zavmodel::ModelContainer& container) {
    using namespace zavmodel;
    const ModelNetwork& network = container.network;
    return std::visit(
        [&](const auto& metadata) -> Result<RunnerKind> {
            using Metadata = std::decay_t<decltype(metadata)>;
            // Both enhancement rates share one runner kind and the same allowed networks.
            if constexpr (std::is_same_v<Metadata, EnhancementMetadata> ||
                          std::is_same_v<Metadata, Enhancement48kMetadata>) {
                if (holds_one_of<DfnNetwork, FastEnhancerNetwork, PassthroughNetwork>(network)) {
                    return RunnerKind::Enhancement;
                }
                return unsupported_model(
                    "enhancement models need a Dfn, FastEnhancer or Passthrough network");
            } else if constexpr (std::is_same_v<Metadata, TseEnhancementMetadata>) {
                if (holds_one_of<DfnNetwork>(network)) return RunnerKind::TseEnhancement;
                return unsupported_model("target-speaker models need a Dfn network");
            } else if constexpr (std::is_same_v<Metadata, VadMetadata>) {
                // For example, Vad metadata paired with a Dfn network is refused here rather than
                // given an enhancement runner.
                if (holds_one_of<DfnVadNetwork>(network)) return RunnerKind::Vad;
                return unsupported_model("voice-activity models need a DfnVad network");
            } else if constexpr (std::is_same_v<Metadata, AnalysisMetadata>) {
                if (holds_one_of<AudioInsightCrnnNetwork, ObservabilityUnetNetwork>(network)) {
                    return RunnerKind::Analyzer;
                }
                return unsupported_model(
                    "analysis models need an AudioInsightCrnn or ObservabilityUnet network");
            } else {
                // The last branch is compiled only for the one remaining metadata type, so a new
                // metadata alternative fails this assertion at compile time instead of being
                // treated as enrollment.
                static_assert(std::is_same_v<Metadata, EnrollmentMetadata>);
                if (holds_one_of<TitaNetNetwork>(network)) return RunnerKind::Enrollment;
                return unsupported_model("enrollment models need a TitaNet network");
            }
        },
        container.metadata);
}

}  // namespace zav
