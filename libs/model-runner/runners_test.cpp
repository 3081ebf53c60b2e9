/*
 * Tests runner-kind selection over every metadata and network pairing, the refusal of networks
 * that cannot be built, the FrameWindow shift, reset, alignment and precondition checks, and
 * EnhancementRunner behaviour on model files. The model-file tests load .zavmodel files from
 * ZAV_TEST_DATA_DIR/processor, or ./processor when the variable is unset, and go through
 * build_runner the way owners do.
 */
#include "libs/model-runner/runners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zav {
namespace {

using namespace zavmodel;

// Wraps a network and metadata in a container with a fixed id; arena sizes and other fields keep
// their defaults.
ModelContainer container(ModelNetwork network, ModelMetadata metadata) {
    ModelContainer c;
    c.model_id = "in-memory";
    c.network = std::move(network);
    c.metadata = std::move(metadata);
    return c;
}

// Every pairing of the six model types with the seven networks, against the table of allowed pairs.
TEST(Runners, KindSelectionFollowsTypeAndNetwork) {
    // These names are compared against each type's allowed list, so they must match those strings
    // exactly.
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
    // Six types × seven networks gives 42 cases; SCOPED_TRACE names the failing pair.
    for (const Type& type : types) {
        for (const auto& [network_name, network] : networks) {
            SCOPED_TRACE(std::string(type.name) + " with " + network_name);
            const auto kind = select_runner_kind(container(network, type.metadata));
            const bool allowed =
                std::find(type.allowed.begin(), type.allowed.end(), network_name) != type.allowed.end();
            // ASSERT ends the case before value() or error() is read from the wrong side of the
            // result.
            ASSERT_EQ(kind.ok(), allowed);
            if (allowed) {
                EXPECT_EQ(kind.value(), type.kind);
            } else {
                EXPECT_EQ(kind.error().kind, ErrorKind::ModelTypeUnsupported);
            }
        }
    }
}

// Empty Dfn and FastEnhancer records fail to build, and DfnVad is no enhancement network at all: each is
// refused as model type unsupported rather than aborting.
TEST(Runners, UnbuildableEnhancementNetworksAreRefused) {
    // DfnVad reaches the catch-all branch of build_enhancement_network rather than a builder.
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
    // Passthrough succeeds with a null network, unlike the cases above.
    const auto passthrough = build_enhancement_network(PassthroughNetwork{});
    ASSERT_TRUE(passthrough.ok());
    EXPECT_EQ(passthrough.value(), nullptr);
}

// Bin i gets real + 100i and imag − i, so each bin and push is distinct: frame(3, 2, -2) gives
// (2,-2), (102,-3), (202,-4).
std::vector<std::complex<float>> frame(std::size_t bins, float real, float imag) {
    std::vector<std::complex<float>> f(bins);
    for (std::size_t i = 0; i < bins; ++i)
        f[i] = {real + static_cast<float>(i) * 100.0f, imag - static_cast<float>(i)};
    return f;
}

TEST(FrameWindow, ShiftsFramesTowardsTheStartPerBinAndPlane) {
    // One frame makes every shift an empty copy; 481 bins gives many rows.
    for (const std::size_t bins : {1u, 5u, 7u, 481u}) {
        for (const std::size_t frames : {1u, 3u, 11u}) {
            SCOPED_TRACE(std::to_string(bins) + " bins, " + std::to_string(frames) + " frames");
            FrameWindow window(bins, frames);
            // The block start is the real plane, so this checks the block's alignment.
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(window.real().data()) % FrameWindow::kAlignment, 0u);
            // Two pushes more than the window holds, so early frames have been shifted out.
            const int pushes = static_cast<int>(frames) + 2;
            for (int t = 1; t <= pushes; ++t)
                window.push(frame(bins, static_cast<float>(t), -static_cast<float>(t)));
            for (std::size_t bin = 0; bin < bins; ++bin) {
                for (std::size_t f = 0; f < frames; ++f) {
                    // Frame f of the row holds push number pushes − frames + 1 + f.
                    const float t =
                        static_cast<float>(pushes - static_cast<int>(frames) + 1 + static_cast<int>(f));
                    // With 3 frames there are 5 pushes, so f = 0, 1, 2 hold pushes 3, 4, 5; for
                    // bin 2 at f = 0 the real value is 3 + 200 = 203.
                    ASSERT_EQ(window.real()[bin * frames + f], t + static_cast<float>(bin) * 100.0f);
                    ASSERT_EQ(window.imag()[bin * frames + f], -t - static_cast<float>(bin));
                }
            }
            window.reset();
            for (const float x : window.real()) ASSERT_EQ(x, 0.0f);
            for (const float x : window.imag()) ASSERT_EQ(x, 0.0f);
        }
    }
}

TEST(FrameWindow, ThreeFrameExample) {
    FrameWindow window(2, 3);
    // Single-bin spectra touch only row 0; the 2 × 3 window's real plane is 6 floats, with row 1
    // at indices 3 to 5.
    for (const float value : {1.0f, 2.0f, 3.0f}) window.push(std::vector<std::complex<float>>{{value, 0.0f}});
    EXPECT_EQ(std::vector<float>(window.real().begin(), window.real().begin() + 3),
              (std::vector<float>{1, 2, 3}));
    window.push(std::vector<std::complex<float>>{{4.0f, 0.0f}});
    EXPECT_EQ(std::vector<float>(window.real().begin(), window.real().begin() + 3),
              (std::vector<float>{2, 3, 4}));
    // Rows beyond the pushed bins are untouched.
    EXPECT_EQ(std::vector<float>(window.real().begin() + 3, window.real().end()),
              (std::vector<float>{0, 0, 0}));
    window.reset();
    EXPECT_EQ(std::vector<float>(window.real().begin(), window.real().begin() + 3),
              (std::vector<float>{0, 0, 0}));
}

TEST(FrameWindowDeathTest, RefusesImpossiblePushes) {
    // Five bins pass the size check, so the zero-frame check is the one that fires.
    FrameWindow empty(5, 0);
    EXPECT_DEATH(empty.push(frame(5, 1.0f, 1.0f)), "chunk size must be non-zero");
    FrameWindow small(5, 3);
    // Six bins into a five-bin window fails the size check.
    EXPECT_DEATH(small.push(frame(6, 1.0f, 1.0f)), "mid > len");
}

std::string model_path(const char* name) {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    // With the variable unset, "pt16" resolves to ./processor/pt16.zavmodel.
    return std::string(root ? root : ".") + "/processor/" + name + ".zavmodel";
}

TEST(EnhancementRunner, PassthroughLeavesTheSpectrumBitIdentical) {
    for (const char* name : {"pt48", "pt16", "pt48k"}) {
        SCOPED_TRACE(name);
        auto model = SharedModel::load_from_file(model_path(name).c_str());
        ASSERT_TRUE(model.ok()) << model.error().message;
        auto runner = build_runner(model.value());
        ASSERT_TRUE(runner.ok()) << runner.error().message;
        Runner& r = *runner.value();
        EXPECT_EQ(r.kind(), RunnerKind::Enhancement);
        EXPECT_FALSE(r.produces_speech_probability());
        EXPECT_EQ(std::string(r.model_id()), std::string("test-") + name);
        EXPECT_EQ(r.metadata().index(), model.value()->container().metadata.index());
        const std::size_t bins = model.value()->stft_config().fft_size / 2 + 1;
        std::vector<std::complex<float>> spectrum = frame(bins, 0.125f, -3.5f);
        // A denormal and a negative zero: memcmp compares bits, so flushing to zero or dropping
        // the sign of -0.0 fails here even where == would pass.
        spectrum[1] = {std::numeric_limits<float>::denorm_min(), -0.0f};
        const std::vector<std::complex<float>> original = spectrum;
        // Three calls with a reset after each show that neither process nor reset changes the
        // bits.
        for (int call = 0; call < 3; ++call) {
            EXPECT_FALSE(r.process(spectrum).has_value());
            ASSERT_EQ(std::memcmp(spectrum.data(), original.data(), bins * sizeof(spectrum[0])), 0);
            r.reset();
        }
    }
}

TEST(EnhancementRunner, RefusesArenasThatCannotBeMade) {
    auto model = SharedModel::load_from_file(model_path("huge_arenas").c_str());
    ASSERT_TRUE(model.ok()) << model.error().message;
    const auto runner = build_runner(model.value());
    ASSERT_FALSE(runner.ok());
    // Internal rather than ModelTypeUnsupported, because the failure comes from making the arenas.
    EXPECT_EQ(runner.error().kind, ErrorKind::Internal);
}

TEST(EnhancementRunner, RefusesWrongPairs) {
    auto model = SharedModel::load_from_file(model_path("vad_passthrough").c_str());
    ASSERT_TRUE(model.ok()) << model.error().message;
    const auto runner = build_runner(model.value());
    ASSERT_FALSE(runner.ok());
    EXPECT_EQ(runner.error().kind, ErrorKind::ModelTypeUnsupported);
    // Calling EnhancementRunner::build directly reaches its own kind check and is refused the same
    // way.
    const auto enhancement = EnhancementRunner::build(model.value());
    ASSERT_FALSE(enhancement.ok());
    EXPECT_EQ(enhancement.error().kind, ErrorKind::ModelTypeUnsupported);
}

}  // namespace
}  // namespace zav
