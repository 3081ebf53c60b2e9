/*
 * Maps a model's network record to the enhancement network that runs it by visiting the record
 * variant at compile time. Passthrough yields a null network. A DFN record is built through its
 * adapter, with the adapter's error passed on unchanged. FastEnhancer and every other record are
 * refused as unsupported.
 */
#include "libs/model-runner/enhancement_network.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "libs/model-runner/network_adapters.h"
#include "libs/model-runner/runner_parts.h"

namespace zav {

Result<std::unique_ptr<EnhancementNetwork>> build_enhancement_network(const zavmodel::ModelNetwork& network) {
    using namespace zavmodel;
    return std::visit(
        [](const auto& record) -> Result<std::unique_ptr<EnhancementNetwork>> {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, PassthroughNetwork>) {
                // A null pointer is the success value for Passthrough: the runner then leaves each
                // spectrum untouched.
                return std::unique_ptr<EnhancementNetwork>();
            } else if constexpr (std::is_same_v<Record, DfnNetwork>) {
                auto built = DeepFilterEnhancementNetwork::build(record);
                if (!built) return std::move(built).error();
                return std::unique_ptr<EnhancementNetwork>(std::move(built).value());
            } else if constexpr (std::is_same_v<Record, FastEnhancerNetwork>) {
                return unsupported_model("the FastEnhancer network is not part of this build");
            } else {
                return unsupported_model("not an enhancement network");
            }
        },
        network);
}

}  // namespace zav
