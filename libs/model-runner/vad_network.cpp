/*
 * Turns a model's network record into a voice-activity network by visiting the record variant. The
 * DfnVad record builds a deep-filter VAD network, and every other record kind is refused as
 * unsupported.
 */
#include "libs/model-runner/vad_network.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "libs/model-runner/network_adapters.h"
#include "libs/model-runner/runner_parts.h"

namespace zav {

Result<std::unique_ptr<VadNetwork>> build_vad_network(const zavmodel::ModelNetwork& network) {
    using namespace zavmodel;
    return std::visit(
        [](const auto& record) -> Result<std::unique_ptr<VadNetwork>> {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, DfnVadNetwork>) {
                auto built = DeepFilterVadNetwork::build(record);
                // A failed build's error is passed on unchanged.
                if (!built) return std::move(built).error();
                return std::unique_ptr<VadNetwork>(std::move(built).value());
            } else {
                return unsupported_model("not a voice-activity network");
            }
        },
        network);
}

}  // namespace zav
