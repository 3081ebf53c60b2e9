/*
 * Tests the network adapters through runners that the factory builds from model files under
 * ZAV_TEST_DATA_DIR. The tests check that enhancement runners report a probability only with a VAD
 * head, that reset replays the same output bit for bit, and that processing allocates nothing.
 * They also check that the VAD runner leaves the spectrum untouched, that unrunnable models are
 * refused with ModelTypeUnsupported, and how window_tensor lays out the window. The helpers load a
 * model, make seeded random frames and flatten each processed frame into one row.
 */
#include "libs/model-runner/network_adapters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libs/model-runner/runner_factory.h"
#include "libs/model-runner/vad_runner.h"
#include "tests/support/allocation_counter.h"

namespace zav {
namespace {

std::string model_path(const char* folder, const char* name) {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    // Without the variable the path is relative to the working directory, e.g.
    // "./deep_filter/dfn_plain.zavmodel".
    return std::string(root ? root : ".") + "/" + folder + "/" + name + ".zavmodel";
}

Ref<SharedModel> load(const char* folder, const char* name) {
    auto model = SharedModel::load_from_file(model_path(folder, name).c_str());
    EXPECT_TRUE(model.ok()) << name << ": " << (model.ok() ? "" : model.error().message);
    return std::move(model).value();
}

// Frames of random spectrum values of realistic magnitude.
std::vector<std::vector<std::complex<float>>> random_frames(std::size_t count, std::size_t bins,
                                                            uint32_t seed) {
    std::mt19937 rng(seed);
    // The generator is seeded, so every run of a test feeds it the same frames.
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<std::vector<std::complex<float>>> frames(count, std::vector<std::complex<float>>(bins));
    for (auto& frame : frames)
        for (auto& bin : frame) bin = {normal(rng), normal(rng)};
    return frames;
}

// Runs the frames through the runner: per frame the processed spectrum and the probability (NaN for none).
std::vector<std::vector<float>> run(StreamingRunner& runner,
                                    const std::vector<std::vector<std::complex<float>>>& frames) {
    std::vector<std::vector<float>> out;
    // Each frame is taken by value, so process rewrites a copy and the caller's frames stay intact
    // for later comparisons.
    for (std::vector<std::complex<float>> frame : frames) {
        const std::optional<float> p = runner.process(frame);
        std::vector<float> row;
        for (const auto& bin : frame) {
            row.push_back(bin.real());
            row.push_back(bin.imag());
        }
        // Row layout: re and im for each bin, then the probability last; with 17 bins a row has 35
        // floats and index 34 holds the probability.
        row.push_back(p ? *p : std::nanf(""));
        out.push_back(std::move(row));
    }
    return out;
}

TEST(DeepFilterRunners, EnhancementRunnerReportsTheVadHeadOnlyWhenPresent) {
    struct Case {
        const char* name;
        bool vad_head;
    };
    for (const Case c : {Case{"dfn_vad_head", true}, Case{"dfn_plain", false}}) {
        SCOPED_TRACE(c.name);
        auto runner = build_streaming_runner(load("deep_filter", c.name));
        ASSERT_TRUE(runner.ok()) << runner.error().message;
        StreamingRunner& r = *runner.value();
        EXPECT_EQ(r.kind(), RunnerKind::Enhancement);
        EXPECT_EQ(r.produces_speech_probability(), c.vad_head);
        const auto frames = random_frames(20, 17, 1);
        const auto out = run(r, frames);
        for (std::size_t t = 0; t < frames.size(); ++t) {
            const float p = out[t].back();
            if (c.vad_head) {
                EXPECT_GT(p, 0.0f);
                EXPECT_LT(p, 1.0f);
            } else {
                EXPECT_TRUE(std::isnan(p));
            }
        }
        // The network rewrites the spectrum (the deep filter and the gains change every bin).
        EXPECT_NE(out[10][0], frames[10][0].real());
    }
}

TEST(DeepFilterRunners, ResetReplaysTheFirstFramesExactly) {
    for (const char* name : {"dfn_vad_head", "dfn_plain"}) {
        SCOPED_TRACE(name);
        auto runner = build_streaming_runner(load("deep_filter", name));
        ASSERT_TRUE(runner.ok()) << runner.error().message;
        const auto frames = random_frames(12, 17, 2);
        // The run after reset must match this one exactly, which shows that reset brings back the
        // state of a freshly built runner.
        const auto first = run(*runner.value(), frames);
        runner.value()->reset();
        const auto second = run(*runner.value(), frames);
        ASSERT_EQ(first.size(), second.size());
        for (std::size_t t = 0; t < first.size(); ++t) {
            for (std::size_t i = 0; i < first[t].size(); ++i) {
                // Compare bit patterns so that NaN (no probability) matches NaN.
                ASSERT_EQ(std::memcmp(&first[t][i], &second[t][i], sizeof(float)), 0) << "frame " << t;
            }
        }
    }
}

TEST(DeepFilterRunners, ProcessingAllocatesNothing) {
    struct Case {
        const char* folder;
        const char* name;
        std::size_t bins;
    };
    for (const Case c : {Case{"deep_filter", "dfn_vad_head", 17}, Case{"deep_filter", "tse", 17},
                         Case{"processor", "vad16", 161}}) {
        SCOPED_TRACE(c.name);
        auto runner = build_streaming_runner(load(c.folder, c.name));
        ASSERT_TRUE(runner.ok()) << runner.error().message;
        // The frames are made before the scope opens, so only allocations made inside process are
        // counted.
        auto frames = random_frames(50, c.bins, 3);
        zav::testing::AllocationScope scope;
        for (auto& frame : frames) runner.value()->process(frame);
        EXPECT_EQ(scope.count(), 0u);
    }
}

TEST(DeepFilterRunners, VadRunnerDrivesTheDeepFilterVadNetwork) {
    auto runner = build_streaming_runner(load("processor", "vad16"));
    ASSERT_TRUE(runner.ok()) << runner.error().message;
    EXPECT_EQ(runner.value()->kind(), RunnerKind::Vad);
    const auto frames = random_frames(30, 161, 4);
    const auto first = run(*runner.value(), frames);
    for (const auto& row : first) {
        EXPECT_GT(row.back(), 0.0f);
        EXPECT_LT(row.back(), 1.0f);
    }
    // The spectrum is only read.
    for (std::size_t i = 0; i < 161; ++i) EXPECT_EQ(first[7][2 * i], frames[7][i].real());
    runner.value()->reset();
    // Plain float equality is enough here because a VAD runner's rows always end in a probability,
    // never NaN.
    EXPECT_EQ(run(*runner.value(), frames), first);
}

TEST(DeepFilterRunners, ModelsTheNetworksCannotRunAreRefused) {
    struct Case {
        const char* folder;
        const char* name;
        std::string message_start;
    };
    const Case cases[] = {
        {"deep_filter", "dfn_tiny_arenas", "the network does not fit the model's arenas: Failed to allocate"},
        {"deep_filter", "dfnvad_tiny_arenas",
         "the network does not fit the model's arenas: Failed to allocate"},
        {"deep_filter", "dfn_fft_mismatch", "the Dfn fft_size does not match the model's framing"},
        {"deep_filter", "dfn_transposed",
         "not implemented: Transposed upsampling convolution not supported yet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runner = build_streaming_runner(load(c.folder, c.name));
        ASSERT_FALSE(runner.ok());
        // Every refusal, whether from the arenas, the framing or the engine, arrives as
        // ModelTypeUnsupported because build_streaming_runner rewraps each failure; only the
        // message prefix is compared.
        EXPECT_EQ(runner.error().kind, ErrorKind::ModelTypeUnsupported);
        EXPECT_EQ(runner.error().message.substr(0, c.message_start.size()), c.message_start);
    }
}

TEST(DeepFilterRunners, WindowTensorViewsBothPlanes) {
    // 3 bins by 2 frames with one frame pushed: it lands in the newest frame column (index 1),
    // while column 0 was never filled.
    FrameWindow window(3, 2);
    window.push(std::vector<std::complex<float>>{{1, -1}, {2, -2}, {3, -3}});
    const nerva::Tensor t = window_tensor(window);
    ASSERT_EQ(t.ndim(), 4u);
    EXPECT_EQ(t.dim(1), 2u);
    EXPECT_EQ(t.dim(2), 3u);
    EXPECT_EQ(t.dim(3), 2u);
    // Real plane, bin 2, newest frame: the 3 of {3, -3}.
    EXPECT_EQ(*t.at({0, 0, 2, 1}), 3.0f);
    // Imaginary plane, bin 1, newest frame: the -2 of {2, -2}.
    EXPECT_EQ(*t.at({0, 1, 1, 1}), -2.0f);
    // The older frame column, never pushed, reads as zero.
    EXPECT_EQ(*t.at({0, 1, 1, 0}), 0.0f);
}

}  // namespace
}  // namespace zav
