#include "libs/model-runner/enhancement_network.h"

#include <gtest/gtest.h>

#include <utility>

namespace zav {
namespace {

using namespace zavmodel;

// Empty Dfn records fail to build (the engine's error, passed on), FastEnhancer is not built in, and
// DfnVad is no enhancement network at all: each is refused rather than aborting.
TEST(EnhancementNetwork, UnbuildableEnhancementNetworksAreRefused) {
    struct Case {
        const char* name;
        ModelNetwork network;
        ErrorKind kind;
    };
    const Case cases[] = {
        {"Dfn", DfnNetwork{}, ErrorKind::Internal},
        {"FastEnhancer", FastEnhancerNetwork{}, ErrorKind::ModelTypeUnsupported},
        {"DfnVad", DfnVadNetwork{}, ErrorKind::ModelTypeUnsupported},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto built = build_enhancement_network(c.network);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().kind, c.kind);
    }
    const auto passthrough = build_enhancement_network(PassthroughNetwork{});
    ASSERT_TRUE(passthrough.ok());
    EXPECT_EQ(passthrough.value(), nullptr);
}

}  // namespace
}  // namespace zav
