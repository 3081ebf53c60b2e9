/*
 * Checks select_runner_kind against every pairing of model type and network, using containers
 * built in memory without reading any file.
 */
#include "libs/model-runner/runner_kind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zav {
namespace {

using namespace zavmodel;

// select_runner_kind reads only the network and the metadata; the id is a fixed string.
ModelContainer container(ModelNetwork network, ModelMetadata metadata) {
    ModelContainer c;
    c.model_id = "in-memory";
    c.network = std::move(network);
    c.metadata = std::move(metadata);
    return c;
}

// Every pairing of the six model types with the seven networks, against the table of allowed pairs.
TEST(RunnerKind, SelectionFollowsTypeAndNetwork) {
    const std::pair<const char*, ModelNetwork> networks[] = {
        {"AudioInsightCrnn", AudioInsightCrnnNetwork{}},
        {"Passthrough", PassthroughNetwork{}},
        {"Dfn", DfnNetwork{}},
        {"DfnVad", DfnVadNetwork{}},
        {"FastEnhancer", FastEnhancerNetwork{}},
        {"ObservabilityUnet", ObservabilityUnetNetwork{}},
        {"TitaNet", TitaNetNetwork{}},
    };
    struct Type {
        const char* name;
        ModelMetadata metadata;
        std::vector<std::string> allowed;
        RunnerKind kind;
    };
    // Each entry lists the network names its type accepts and the kind it should select. The names
    // must match those in `networks` exactly, since whether a pairing is allowed is found by
    // string comparison.
    const Type types[] = {
        {"Enhancement",
         EnhancementMetadata{},
         {"Dfn", "FastEnhancer", "Passthrough"},
         RunnerKind::Enhancement},
        {"TseEnhancement", TseEnhancementMetadata{}, {"Dfn"}, RunnerKind::TseEnhancement},
        {"Vad", VadMetadata{}, {"DfnVad"}, RunnerKind::Vad},
        {"Analysis", AnalysisMetadata{}, {"AudioInsightCrnn", "ObservabilityUnet"}, RunnerKind::Analyzer},
        {"Enhancement48k",
         Enhancement48kMetadata{},
         {"Dfn", "FastEnhancer", "Passthrough"},
         RunnerKind::Enhancement},
        {"Enrollment", EnrollmentMetadata{}, {"TitaNet"}, RunnerKind::Enrollment},
    };
    // 6 types by 7 networks gives 42 selections, each traced by type and network name.
    for (const Type& type : types) {
        for (const auto& [network_name, network] : networks) {
            SCOPED_TRACE(std::string(type.name) + " with " + network_name);
            const auto kind = select_runner_kind(container(network, type.metadata));
            const bool allowed =
                std::find(type.allowed.begin(), type.allowed.end(), network_name) != type.allowed.end();
            // ASSERT rather than EXPECT, because the value() or error() read below would be taken
            // from the wrong side of the result if this check failed.
            ASSERT_EQ(kind.ok(), allowed);
            if (allowed) {
                EXPECT_EQ(kind.value(), type.kind);
            } else {
                // Every refused pairing must carry ModelTypeUnsupported, whatever its message.
                EXPECT_EQ(kind.error().kind, ErrorKind::ModelTypeUnsupported);
            }
        }
    }
}

}  // namespace
}  // namespace zav
