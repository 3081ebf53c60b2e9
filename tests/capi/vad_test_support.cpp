/*
 * Gives the C-interface VAD tests owning handles and one-call readers: scripted_vad assembles a
 * ZavVad from a scripted model and core. Each reader wraps one context getter in a gtest
 * expectation and returns its value, so a failing call is reported but the test keeps running.
 * decisions ties these together by driving zav_vad_process block by block and sampling the
 * published decision after each block.
 */
#include "tests/capi/vad_test_support.h"

#include <gtest/gtest.h>

#include <utility>

#include "capi/vad_handles.h"
#include "core/processor/tests/scripted_vad_core.h"

namespace zav::testing {

VadHandle scripted_vad(const std::string& name, std::vector<float> probabilities,
                       ScriptedVadNetwork** network) {
    ScriptedVadCore scripted = scripted_vad_core(name, std::move(probabilities));
    if (network) *network = scripted.network;
    return VadHandle(new ZavVad{std::move(scripted.model), std::move(scripted.core)});
}

VadContextHandle create_vad_context(const ZavVad* vad) {
    ZavVadContext* context = nullptr;
    EXPECT_EQ(zav_vad_context_create(&context, vad), ZAV_STATUS_SUCCESS);
    return VadContextHandle(context);
}

bool speech_detected(const ZavVadContext* context) {
    // 2 is neither 0 nor 1, so if the call leaves the flag unwritten the range check below fails.
    uint8_t flag = 2;
    EXPECT_EQ(zav_vad_context_is_speech_detected(context, &flag), ZAV_STATUS_SUCCESS);
    EXPECT_TRUE(flag == 0 || flag == 1) << int{flag};
    return flag == 1;
}

float raw_probability(const ZavVadContext* context) {
    float value = -1.0f;
    EXPECT_EQ(zav_vad_context_get_raw_vad_probability(context, &value), ZAV_STATUS_SUCCESS);
    return value;
}

float vad_parameter(const ZavVadContext* context, uint32_t id) {
    float value = -1.0f;
    EXPECT_EQ(zav_vad_context_get_parameter(context, id, &value), ZAV_STATUS_SUCCESS);
    return value;
}

std::size_t prediction_delay(const ZavVadContext* context) {
    std::size_t frames = 0;
    EXPECT_EQ(zav_vad_context_get_prediction_delay(context, &frames), ZAV_STATUS_SUCCESS);
    return frames;
}

std::string decisions(ZavVad* vad, const ZavVadContext* context, const std::vector<float>& input,
                      std::size_t block) {
    std::string out;
    // Block must be positive, since with 0 this condition never turns false; with 1000 samples and
    // block 256 the starts are 0, 256 and 512, giving three characters and dropping the last 232
    // samples.
    for (std::size_t start = 0; start + block <= input.size(); start += block) {
        EXPECT_EQ(zav_vad_process(vad, input.data() + start, block), ZAV_STATUS_SUCCESS) << "frame " << start;
        out += speech_detected(context) ? 'S' : '.';
    }
    return out;
}

}  // namespace zav::testing
