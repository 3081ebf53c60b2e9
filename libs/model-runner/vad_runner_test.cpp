/*
 * Tests VadRunner with scripted networks injected into processor test models, and with networks
 * built from the models themselves. The scripted cases check the window shape, the order of
 * returned probabilities, the frame layout in the window and reset. The build tests check that
 * runner construction succeeds exactly when build_vad_network does, and which models or networks
 * are refused with which error kind.
 */
#include "libs/model-runner/vad_runner.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libs/model-runner/runner_factory.h"
#include "libs/model-runner/tests/scripted_vad_network.h"

namespace zav {
namespace {

using testing::ScriptedVadNetwork;

Ref<SharedModel> load(const char* name) {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    const std::string path = std::string(root ? root : ".") + "/processor/" + name + ".zavmodel";
    auto model = SharedModel::load_from_file(path.c_str());
    EXPECT_TRUE(model.ok()) << name << ": " << (model.ok() ? "" : model.error().message);
    // An empty Ref on failure lets each case stop at its ASSERT_TRUE(model).
    return model.ok() ? std::move(model).value() : Ref<SharedModel>();
}

// Frame number t of a test stream: bin i holds (t + 100 i, −t − i).
std::vector<std::complex<float>> frame(std::size_t bins, int t) {
    std::vector<std::complex<float>> f(bins);
    for (std::size_t i = 0; i < bins; ++i) {
        // The real part of bin 0 equals t, so the network's newest_dc tells which push is the
        // newest frame.
        f[i] = {static_cast<float>(t) + 100.0f * static_cast<float>(i),
                -static_cast<float>(t) - static_cast<float>(i)};
    }
    return f;
}

TEST(VadRunner, WindowsTheSpectrumAndReturnsTheNetworksProbability) {
    struct Case {
        const char* model;
        std::size_t bins;
        std::size_t frames;
    };
    const Case cases[] = {
        {"vad_small", 17, 1}, {"vad_small", 17, 5},          {"vad16", 161, 3},
        {"vad16", 161, 7},    {"vad48_lookahead2", 481, 11}, {"vad48_lookahead2", 481, 13},
    };
    // The expected probability at push t is script[min(t - 1, 2)]: 0.125, then 0.75, then 0.5 for
    // every later push.
    const std::vector<float> script = {0.125f, 0.75f, 0.5f};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + ", " + std::to_string(c.frames) + " frames");
        const Ref<SharedModel> model = load(c.model);
        ASSERT_TRUE(model);
        auto network = std::make_unique<ScriptedVadNetwork>(script, c.frames);
        const ScriptedVadNetwork* scripted = network.get();
        auto built = VadRunner::build(model, std::move(network));
        ASSERT_TRUE(built.ok()) << built.error().message;
        VadRunner& runner = *built.value();
        EXPECT_EQ(runner.kind(), RunnerKind::Vad);
        EXPECT_TRUE(runner.produces_speech_probability());
        EXPECT_EQ(std::string(runner.model_id()), std::string("test-") + c.model);
        EXPECT_EQ(runner.window().bins(), c.bins);
        EXPECT_EQ(runner.window().frames(), c.frames);

        // Two pushes beyond the window's frame count mean the first two pushes must have left the
        // window, so the layout check covers a window that has dropped frames.
        const int pushes = static_cast<int>(c.frames) + 2;
        for (int t = 1; t <= pushes; ++t) {
            std::vector<std::complex<float>> spectrum = frame(c.bins, t);
            const std::vector<std::complex<float>> original = spectrum;
            const std::optional<float> p = runner.process(spectrum);
            ASSERT_TRUE(p.has_value());
            EXPECT_EQ(*p, script[std::min<std::size_t>(static_cast<std::size_t>(t) - 1, script.size() - 1)]);
            // The network saw the whole window with this frame as the newest; the spectrum is untouched.
            EXPECT_EQ(scripted->window_bins(), c.bins);
            EXPECT_EQ(scripted->window_frames(), c.frames);
            EXPECT_EQ(scripted->newest_dc(), static_cast<float>(t));
            ASSERT_EQ(std::memcmp(spectrum.data(), original.data(), c.bins * sizeof(spectrum[0])), 0);
        }
        EXPECT_EQ(scripted->forwards(), static_cast<std::size_t>(pushes));
        // Row i of each plane holds the last `frames` pushes, oldest first.
        for (std::size_t bin = 0; bin < c.bins; bin += 7) {
            for (std::size_t f = 0; f < c.frames; ++f) {
                // For example, with 5 frames and 7 pushes, column f = 0 holds push 3 and column f
                // = 4 holds push 7.
                const float t =
                    static_cast<float>(pushes - static_cast<int>(c.frames) + 1 + static_cast<int>(f));
                // Each plane is bin-major: bin b at frame f sits at b * frames + f.
                ASSERT_EQ(runner.window().real()[bin * c.frames + f], t + 100.0f * static_cast<float>(bin));
                ASSERT_EQ(runner.window().imag()[bin * c.frames + f], -t - static_cast<float>(bin));
            }
        }
        runner.reset();
        // A single runner reset reaches the scripted network exactly once.
        EXPECT_EQ(scripted->resets(), 1u);
        for (const float x : runner.window().real()) ASSERT_EQ(x, 0.0f);
        for (const float x : runner.window().imag()) ASSERT_EQ(x, 0.0f);
    }
}

// Whether a model file yields a runner is decided by the network plug point alone: when the network
// cannot be built the runner is refused with its message, otherwise the runner reads df_order frames
// of the model's bins and returns probabilities.
TEST(VadRunner, BuildsFromTheModelExactlyWhenItsNetworkCanBeBuilt) {
    struct Case {
        const char* model;
        std::size_t bins;
        std::size_t df_order;
    };
    // Each model expects five frames if its network builds; whether it builds is left to
    // build_vad_network.
    const Case cases[] = {{"vad16", 161, 5}, {"vad48_lookahead2", 481, 5}, {"vad_small", 17, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const Ref<SharedModel> model = load(c.model);
        ASSERT_TRUE(model);
        const auto network = build_vad_network(model->container().network);
        const auto runner = build_streaming_runner(model);
        // The runner factory and the plug point have to agree: both succeed or both fail.
        ASSERT_EQ(runner.ok(), network.ok());
        if (!runner.ok()) {
            EXPECT_EQ(runner.error().kind, ErrorKind::ModelTypeUnsupported);
            EXPECT_EQ(runner.error().message, network.error().message);
            continue;
        }
        StreamingRunner& built = *runner.value();
        EXPECT_EQ(built.kind(), RunnerKind::Vad);
        EXPECT_TRUE(built.produces_speech_probability());
        const auto& vad = dynamic_cast<const VadRunner&>(built);
        EXPECT_EQ(vad.window().bins(), c.bins);
        EXPECT_EQ(vad.window().frames(), c.df_order);
        std::vector<std::complex<float>> spectrum = frame(c.bins, 1);
        const std::optional<float> p = built.process(spectrum);
        ASSERT_TRUE(p.has_value());
        // Only the range is checked, because the model's own network decides the value.
        EXPECT_TRUE(*p >= 0.0f && *p <= 1.0f) << *p;
    }
}

TEST(VadRunner, OnlyDfnVadRecordsAreVoiceActivityNetworks) {
    using namespace zavmodel;
    // Default-constructed records of the other kinds; the visitor looks only at the record type,
    // so each gets the same message.
    const std::pair<const char*, ModelNetwork> cases[] = {
        {"Passthrough", PassthroughNetwork{}},
        {"Dfn", DfnNetwork{}},
        {"FastEnhancer", FastEnhancerNetwork{}},
        {"TitaNet", TitaNetNetwork{}},
    };
    for (const auto& [name, network] : cases) {
        SCOPED_TRACE(name);
        const auto built = build_vad_network(network);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error().kind, ErrorKind::ModelTypeUnsupported);
        EXPECT_EQ(built.error().message, "not a voice-activity network");
    }
}

TEST(VadRunner, RefusesModelsItCannotRun) {
    struct Case {
        const char* name;
        const char* model;
        bool inject;         // drive a scripted network instead of the model's
        std::size_t frames;  // frames the injected network reads
        ErrorKind kind;
    };
    // The injected pt48 case shows that the model check still applies when a network is supplied.
    // vad_huge_arenas fails as Internal even though its scripted network reads three frames and
    // would otherwise be accepted.
    const Case cases[] = {
        {"network bins differ from the framing", "vad_fft_mismatch", false, 0,
         ErrorKind::ModelTypeUnsupported},
        {"Vad type with a Passthrough network", "vad_passthrough", false, 0, ErrorKind::ModelTypeUnsupported},
        {"enhancement model", "pt48", false, 0, ErrorKind::ModelTypeUnsupported},
        {"enhancement model, injected network", "pt48", true, 3, ErrorKind::ModelTypeUnsupported},
        {"injected network reading no frame", "vad16", true, 0, ErrorKind::ModelTypeUnsupported},
        {"arenas that cannot be made", "vad_huge_arenas", true, 3, ErrorKind::Internal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ref<SharedModel> model = load(c.model);
        ASSERT_TRUE(model);
        // The injected network scripts a single probability of 0.5; only whether the build
        // succeeds matters here.
        const auto runner = c.inject ? VadRunner::build(model, std::make_unique<ScriptedVadNetwork>(
                                                                   std::vector<float>{0.5f}, c.frames))
                                     : VadRunner::build(model);
        ASSERT_FALSE(runner.ok());
        EXPECT_EQ(runner.error().kind, c.kind);
    }
}

}  // namespace
}  // namespace zav
