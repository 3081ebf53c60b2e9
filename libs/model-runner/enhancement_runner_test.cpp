/*
 * Tests the enhancement runner on small model files under ZAV_TEST_DATA_DIR, or the working
 * directory when the variable is unset. Passthrough models at several rates must leave a spectrum
 * byte-for-byte unchanged across process and reset, including a denormal and a negative zero.
 * Arenas too large to create and a model of the wrong kind must both be refused, with the error
 * kind each builder reports.
 */
#include "libs/model-runner/enhancement_runner.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libs/model-runner/runner_factory.h"

namespace zav {
namespace {

// Bin i of the frame holds (real + 100 i, imag − i).
std::vector<std::complex<float>> frame(std::size_t bins, float real, float imag) {
    std::vector<std::complex<float>> f(bins);
    for (std::size_t i = 0; i < bins; ++i)
        f[i] = {real + static_cast<float>(i) * 100.0f, imag - static_cast<float>(i)};
    return f;
}

std::string model_path(const char* name) {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    // For name "pt16" with the variable unset, this gives "./processor/pt16.zavmodel".
    return std::string(root ? root : ".") + "/processor/" + name + ".zavmodel";
}

TEST(EnhancementRunner, PassthroughLeavesTheSpectrumBitIdentical) {
    for (const char* name : {"pt48", "pt16", "pt48k"}) {
        SCOPED_TRACE(name);
        auto model = SharedModel::load_from_file(model_path(name).c_str());
        ASSERT_TRUE(model.ok()) << model.error().message;
        auto runner = build_streaming_runner(model.value());
        ASSERT_TRUE(runner.ok()) << runner.error().message;
        StreamingRunner& r = *runner.value();
        EXPECT_EQ(r.kind(), RunnerKind::Enhancement);
        EXPECT_FALSE(r.produces_speech_probability());
        EXPECT_EQ(std::string(r.model_id()), std::string("test-") + name);
        EXPECT_EQ(r.metadata().index(), model.value()->container().metadata.index());
        // Each model is fed a frame sized by its own framing, since the rates under test differ.
        const std::size_t bins = model.value()->stft_config().fft_size / 2 + 1;
        std::vector<std::complex<float>> spectrum = frame(bins, 0.125f, -3.5f);
        // memcmp is used instead of == because -0.0 == 0.0 holds, so only a byte comparison
        // catches a sign flip on zero or a flushed denormal.
        spectrum[1] = {std::numeric_limits<float>::denorm_min(), -0.0f};
        const std::vector<std::complex<float>> original = spectrum;
        for (int call = 0; call < 3; ++call) {
            EXPECT_FALSE(r.process(spectrum).has_value());
            ASSERT_EQ(std::memcmp(spectrum.data(), original.data(), bins * sizeof(spectrum[0])), 0);
            r.reset();
        }
    }
}

// The runner reports the arenas' own failure; build_streaming_runner gives it the one kind every build
// failure has.
TEST(EnhancementRunner, RefusesArenasThatCannotBeMade) {
    auto model = SharedModel::load_from_file(model_path("huge_arenas").c_str());
    ASSERT_TRUE(model.ok()) << model.error().message;
    const auto runner = EnhancementRunner::build(model.value());
    ASSERT_FALSE(runner.ok());
    EXPECT_EQ(runner.error().kind, ErrorKind::Internal);
    // The factory reports the same failure as ModelTypeUnsupported and passes the runner's message
    // on unchanged.
    const auto streaming = build_streaming_runner(model.value());
    ASSERT_FALSE(streaming.ok());
    EXPECT_EQ(streaming.error().kind, ErrorKind::ModelTypeUnsupported);
    EXPECT_EQ(streaming.error().message, runner.error().message);
}

TEST(EnhancementRunner, RefusesWrongPairs) {
    // Both the factory and the direct enhancement builder must refuse this model.
    auto model = SharedModel::load_from_file(model_path("vad_passthrough").c_str());
    ASSERT_TRUE(model.ok()) << model.error().message;
    const auto runner = build_streaming_runner(model.value());
    ASSERT_FALSE(runner.ok());
    EXPECT_EQ(runner.error().kind, ErrorKind::ModelTypeUnsupported);
    const auto enhancement = EnhancementRunner::build(model.value());
    ASSERT_FALSE(enhancement.ok());
    EXPECT_EQ(enhancement.error().kind, ErrorKind::ModelTypeUnsupported);
}

}  // namespace
}  // namespace zav
