/*
 * Checks ProcessorShared case by case: the id mapping, the starting values, the range and storage
 * rules of set_parameter, the independence of bypass and level, the one-shot reset request, delay
 * publishing, and use after one of two references is dropped. Table-driven tests build a fresh
 * object per case so no stored value carries into the next case. SCOPED_TRACE names the failing
 * case. The last test checks that RealtimeStatus carries only its kind.
 */
#include "core/processor/processor_shared.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zav {
namespace {

// Covers both enum values, a value just past them, a small unused id and the largest uint32_t, so
// ids outside the enum must also map to Bypass.
TEST(ProcessorShared, EveryIdOtherThanOneIsBypass) {
    const std::pair<uint32_t, ProcessorParameter> cases[] = {
        {0, ProcessorParameter::Bypass},
        {1, ProcessorParameter::EnhancementLevel},
        {2, ProcessorParameter::Bypass},
        {7, ProcessorParameter::Bypass},
        {std::numeric_limits<uint32_t>::max(), ProcessorParameter::Bypass},
    };
    for (const auto& [id, parameter] : cases) {
        SCOPED_TRACE("id " + std::to_string(id));
        EXPECT_EQ(processor_parameter_from_id(id), parameter);
    }
}

TEST(ProcessorShared, StartsWithDelayLevelAndNothingPending) {
    const auto shared = Ref<ProcessorShared>::make(480, 0.6f);
    EXPECT_EQ(shared->audio_delay(), 480u);
    EXPECT_EQ(shared->get_parameter(ProcessorParameter::EnhancementLevel), 0.6f);
    EXPECT_EQ(shared->get_parameter(ProcessorParameter::Bypass), 0.0f);
    EXPECT_FALSE(shared->reset_requested());
}

TEST(ProcessorShared, ParametersFollowTheirRangeAndStorageRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        ProcessorParameter parameter;
        float value;
        bool accepted;
        float read_back;  // value read after the call, starting from level 0.25 and bypass off
    };
    // Rejected cases expect the starting value unchanged: bypass reads 0.0 and level reads 0.25,
    // which shows nothing is stored on failure.
    const Case cases[] = {
        {"bypass 0.5 turns it on", ProcessorParameter::Bypass, 0.5f, true, 1.0f},
        {"bypass 1", ProcessorParameter::Bypass, 1.0f, true, 1.0f},
        {"bypass smallest positive", ProcessorParameter::Bypass, 1e-30f, true, 1.0f},
        {"bypass 0", ProcessorParameter::Bypass, 0.0f, true, 0.0f},
        {"bypass -0", ProcessorParameter::Bypass, -0.0f, true, 0.0f},
        {"bypass -0.01", ProcessorParameter::Bypass, -0.01f, false, 0.0f},
        {"bypass 1.0001", ProcessorParameter::Bypass, 1.0001f, false, 0.0f},
        {"bypass NaN", ProcessorParameter::Bypass, nan, false, 0.0f},
        {"level 0", ProcessorParameter::EnhancementLevel, 0.0f, true, 0.0f},
        {"level 1", ProcessorParameter::EnhancementLevel, 1.0f, true, 1.0f},
        {"level 0.3", ProcessorParameter::EnhancementLevel, 0.3f, true, 0.3f},
        {"level -0.01", ProcessorParameter::EnhancementLevel, -0.01f, false, 0.25f},
        {"level 1.0001", ProcessorParameter::EnhancementLevel, 1.0001f, false, 0.25f},
        {"level 1.5", ProcessorParameter::EnhancementLevel, 1.5f, false, 0.25f},
        {"level NaN", ProcessorParameter::EnhancementLevel, nan, false, 0.25f},
        {"level inf", ProcessorParameter::EnhancementLevel, inf, false, 0.25f},
        {"level -inf", ProcessorParameter::EnhancementLevel, -inf, false, 0.25f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from level 0.25 and bypass off, so every read_back is judged from the
        // same state.
        const auto shared = Ref<ProcessorShared>::make(0, 0.25f);
        const RealtimeStatus status = shared->set_parameter(c.parameter, c.value);
        EXPECT_EQ(status.ok(), c.accepted);
        // kind() may only be called on a failed status, hence the guard.
        if (!c.accepted) {
            EXPECT_EQ(status.kind(), ErrorKind::ParameterOutOfRange);
        }
        // Exact float equality holds because the stored float is returned unchanged, for example
        // 0.3f in and 0.3f out.
        EXPECT_EQ(shared->get_parameter(c.parameter), c.read_back);
    }
}

// Sets each parameter in turn and checks that the other keeps its value.
TEST(ProcessorShared, BypassAndLevelAreIndependent) {
    const auto shared = Ref<ProcessorShared>::make(0, 1.0f);
    ASSERT_TRUE(shared->set_parameter(ProcessorParameter::Bypass, 1.0f).ok());
    EXPECT_EQ(shared->get_parameter(ProcessorParameter::EnhancementLevel), 1.0f);
    ASSERT_TRUE(shared->set_parameter(ProcessorParameter::EnhancementLevel, 0.5f).ok());
    EXPECT_TRUE(shared->bypass());
    EXPECT_EQ(shared->enhancement_level(), 0.5f);
}

// Two requests collapse into one pending flag, so the first take returns true and clears it, and
// the second take finds nothing.
TEST(ProcessorShared, TwoResetRequestsAreTakenOnce) {
    const auto shared = Ref<ProcessorShared>::make(0, 1.0f);
    EXPECT_FALSE(shared->take_reset_request());
    shared->request_reset();
    shared->request_reset();
    EXPECT_TRUE(shared->reset_requested());
    EXPECT_TRUE(shared->take_reset_request());
    EXPECT_FALSE(shared->reset_requested());
    EXPECT_FALSE(shared->take_reset_request());
}

TEST(ProcessorShared, PublishesTheAudioDelay) {
    const auto shared = Ref<ProcessorShared>::make(480, 1.0f);
    shared->set_audio_delay(928);
    EXPECT_EQ(shared->audio_delay(), 928u);
}

// Copying the Ref raises the count to 2. Dropping the first holder leaves 1, and the object still
// answers parameter and delay calls.
TEST(ProcessorShared, SurvivesItsFirstHolder) {
    auto processor_side = Ref<ProcessorShared>::make(480, 1.0f);
    Ref<ProcessorShared> context_side = processor_side;
    EXPECT_EQ(context_side->use_count(), 2u);
    processor_side.reset();
    EXPECT_EQ(context_side->use_count(), 1u);
    EXPECT_TRUE(context_side->set_parameter(ProcessorParameter::EnhancementLevel, 0.5f).ok());
    EXPECT_EQ(context_side->get_parameter(ProcessorParameter::EnhancementLevel), 0.5f);
    EXPECT_EQ(context_side->audio_delay(), 480u);
}

// A default status is success, and converting an ErrorKind gives a failure whose kind reads back.
TEST(RealtimeStatus, CarriesOnlyTheKind) {
    const RealtimeStatus ok;
    EXPECT_TRUE(ok.ok());
    const RealtimeStatus failed = ErrorKind::AudioConfigMismatch;
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.kind(), ErrorKind::AudioConfigMismatch);
}

}  // namespace
}  // namespace zav
