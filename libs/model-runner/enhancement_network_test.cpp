#include "libs/model-runner/enhancement_network.h"

#include <gtest/gtest.h>

#include <utility>

namespace zav {
namespace {

using namespace zavmodel;

// Empty Dfn records fail to build, FastEnhancer is not part of this build, and DfnVad is no enhancement
// network at all: each is refused as model type unsupported rather than aborting.
TEST(EnhancementNetwork, UnbuildableEnhancementNetworksAreRefused) {
    const std::pair<const char*, ModelNetwork> cases[] = {
        {"Dfn", DfnNetwork{}},
        {"FastEnhancer", FastEnhancerNetwork{}},
        {"DfnVad", DfnVadNetwork{}},
    };
    for (const auto& [name, network] : cases) {
        SCOPED_TRACE(name);
        const auto built = build_enhancement_network(network);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().kind, ErrorKind::ModelTypeUnsupported);
    }
    const auto passthrough = build_enhancement_network(PassthroughNetwork{});
    ASSERT_TRUE(passthrough.ok());
    EXPECT_EQ(passthrough.value(), nullptr);
}

}  // namespace
}  // namespace zav
