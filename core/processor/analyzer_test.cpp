/*
 * Tests the mapping from raw scores to the seven results, the refusals of make_analysis_pair, and
 * the collector and analyzer of pairs built from small test models. The helpers feed seeded noise
 * through the collector one hop per call and slice single frames out of the snapshot the analyzer
 * read last. Each test can then compare the history frame by frame against what the analyzer saw
 * after each hop. Resets are checked against the scores of a freshly built pair, which analyses a
 * zero history with zero recurrent state.
 */
#include "core/processor/analyzer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/processor/tests/test_models.h"

namespace zav {
namespace {

using testing::load_test_model;

// analysis_unet: 16 kHz, hop 16, 17 bins, a history of 20 frames.
constexpr std::size_t kBins = 17;
// These must match the analysis_unet test model, since frame_of and buffer_hops slice snapshots
// with them.
constexpr std::size_t kHistory = 20;
constexpr std::size_t kHop = 16;
constexpr uint32_t kRate = 16000;

using Spectrum = std::vector<std::complex<float>>;

std::vector<float> noise(std::size_t count, unsigned seed) {
    // A fixed seed gives the same block every run, so results can be compared exactly.
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> sample(-0.5f, 0.5f);
    std::vector<float> out(count);
    for (float& x : out) x = sample(random);
    return out;
}

AnalysisPair pair_of(const char* model) {
    auto pair = make_analysis_pair(load_test_model(model));
    EXPECT_TRUE(pair.ok()) << (pair.ok() ? "" : pair.error().message);
    return std::move(pair).value();
}

// Frame `index` of the snapshot the analyzer read last.
Spectrum frame_of(const Analyzer& analyzer, std::size_t index) {
    // index must be below the snapshot's frame count; frame f covers values f × kBins up to (f +
    // 1) × kBins.
    const auto snapshot = analyzer.last_snapshot();
    return Spectrum(snapshot.begin() + static_cast<std::ptrdiff_t>(index * kBins),
                    snapshot.begin() + static_cast<std::ptrdiff_t>((index + 1) * kBins));
}

bool all_zero(std::span<const std::complex<float>> values) {
    // Exact comparison, because the silence the analyzer reads is built from zeros.
    return std::all_of(values.begin(), values.end(), [](std::complex<float> v) { return v == 0.0f; });
}

// ---------------------------------------------------------------- the seven scores

struct ResultCase {
    std::string name;
    std::array<float, 10> raw;
    std::array<float, 3> weights;
    float risk;
    float interfering;
};

TEST(AnalysisResult, ScoresComeFromTheRawScoresInTheirOrder) {
    const float nan = std::nanf("");
    // r7 against r6: 0.2 < 0.7 gives r6, 0.7 > 0.2 gives r7, equal values give r6, a NaN r7 gives
    // r6, and a NaN r6 stays NaN because every comparison with it is false.
    const std::vector<ResultCase> cases = {
        {"weights_0_1_0_give_r0",
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.2f, 0.9f, 1.0f},
         {0, 1, 0},
         0.1f,
         0.7f},
        {"weights_1_0_0_give_r2",
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.2f, 0.7f, 0.9f, 1.0f},
         {1, 0, 0},
         0.3f,
         0.7f},
        {"weights_0_0_1_give_r1",
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.7f, 0.9f, 1.0f},
         {0, 0, 1},
         0.2f,
         0.7f},
        // (0.3 * 0.5 + 0.1 * 0.25) + 0.2 * 0.25 = 0.225
        {"mixed_weights",
         {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, nan, 0.9f, 1.0f},
         {0.5f, 0.25f, 0.25f},
         (0.3f * 0.5f + 0.1f * 0.25f) + 0.2f * 0.25f,
         0.7f},
        {"r6_nan_is_kept", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, nan, 0.7f, 0.9f, 1.0f}, {0, 1, 0}, 0.1f, nan},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisRawScores raw;
        raw.r = c.raw;
        const AnalysisResult result = analysis_result(raw, c.weights);
        // Exact equality holds because each expected risk is written with the same grouping of
        // products as analysis_result.
        EXPECT_EQ(result.risk_score, c.risk);
        EXPECT_EQ(result.speaker_reverb, c.raw[3]);
        EXPECT_EQ(result.speaker_loudness, c.raw[4]);
        if (std::isnan(c.interfering)) {
            EXPECT_TRUE(std::isnan(result.interfering_speech));
        } else {
            EXPECT_EQ(result.interfering_speech, c.interfering);
        }
        EXPECT_EQ(result.noise, c.raw[5]);
        EXPECT_EQ(result.codec_degradation, c.raw[8]);
        EXPECT_EQ(result.packet_loss, c.raw[9]);
    }
}

// ---------------------------------------------------------------- building the pair

TEST(AnalysisPair, RefusesModelsItCannotAnalyseWith) {
    // Each model must be refused with ModelTypeUnsupported rather than building a pair.
    for (const char* name : {"pt48", "analysis_max_frames_0", "analysis_unet_broken", "vad_small"}) {
        SCOPED_TRACE(name);
        auto pair = make_analysis_pair(load_test_model(name));
        ASSERT_FALSE(pair.ok());
        EXPECT_EQ(pair.error().kind, ErrorKind::ModelTypeUnsupported);
    }
}

// ---------------------------------------------------------------- the collector's history

TEST(Collector, AnalysingBeforeAnyAudioReadsZeros) {
    AnalysisPair pair = pair_of("analysis_unet");
    // No initialize or buffer call has happened, yet analyze succeeds on a full-size history of
    // zeros.
    ASSERT_TRUE(pair.analyzer->analyze().ok());
    EXPECT_EQ(pair.analyzer->last_snapshot().size(), kHistory * kBins);
    EXPECT_TRUE(all_zero(pair.analyzer->last_snapshot()));
}

// Buffers `hops` hops of noise one block (= one hop) at a time; returns the newest frame the analyzer saw
// after each call.
std::vector<Spectrum> buffer_hops(AnalysisPair& pair, std::size_t hops, unsigned seed) {
    // hops × kHop samples, so each slice below is exactly one block.
    const std::vector<float> audio = noise(hops * kHop, seed);
    std::vector<Spectrum> newest;
    for (std::size_t h = 0; h < hops; ++h) {
        EXPECT_TRUE(pair.collector->buffer(std::span<const float>(audio).subspan(h * kHop, kHop)).ok());
        EXPECT_TRUE(pair.analyzer->analyze().ok());
        // The newest frame sits at index h until the history fills, then always at the last index:
        // h = 0 gives 0, h = 25 gives 19.
        newest.push_back(frame_of(*pair.analyzer, std::min(h + 1, kHistory) - 1));
    }
    return newest;
}

TEST(Collector, HistoryKeepsTheNewestFramesOldestFirstThenZeros) {
    // Hop counts below, at and beyond the 20-frame history, including several laps.
    for (const std::size_t hops :
         {std::size_t{1}, std::size_t{5}, kHistory - 1, kHistory, kHistory + 1, 3 * kHistory + 7}) {
        SCOPED_TRACE("hops " + std::to_string(hops));
        AnalysisPair pair = pair_of("analysis_unet");
        // Block size equals the hop, so each buffer call adds exactly one frame.
        ASSERT_TRUE(pair.collector->initialize({kRate, kHop, false}).ok());
        const std::vector<Spectrum> newest = buffer_hops(pair, hops, 7);
        // For example, 67 hops hold 20 frames, and frame f is the one that was newest after hop 47
        // + f.
        const std::size_t held = std::min(hops, kHistory);
        EXPECT_EQ(pair.collector->frames_held(), held);
        for (std::size_t f = 0; f < held; ++f) {
            // Frame f of the history is the frame that was newest after hop hops - held + f.
            EXPECT_EQ(frame_of(*pair.analyzer, f), newest[hops - held + f]) << "frame " << f;
            EXPECT_FALSE(all_zero(frame_of(*pair.analyzer, f)));
        }
        // Slots past the held frames stay zero until the history fills.
        EXPECT_TRUE(all_zero(pair.analyzer->last_snapshot().subspan(held * kBins)));
    }
}

TEST(Collector, ResetRequestGivesSilenceUntilTheNextBufferCallStartsAFreshHistory) {
    AnalysisPair fresh = pair_of("analysis_unet");
    // Baseline: the scores of an analyzer that has never seen audio or analysed before.
    const auto silence = fresh.analyzer->analyze();
    ASSERT_TRUE(silence.ok());

    AnalysisPair pair = pair_of("analysis_unet");
    ASSERT_TRUE(pair.collector->initialize({kRate, kHop, false}).ok());
    buffer_hops(pair, 6, 3);
    pair.analyzer->reset();
    const auto during = pair.analyzer->analyze();
    ASSERT_TRUE(during.ok());
    // The pending reset makes analyze read silence instead of the six buffered hops, and the
    // runner's reset makes the scores equal the fresh pair's.
    EXPECT_TRUE(all_zero(pair.analyzer->last_snapshot()));
    EXPECT_EQ(during.value().risk_score, silence.value().risk_score);
    EXPECT_EQ(during.value().packet_loss, silence.value().packet_loss);

    // The next buffer call starts a new history holding only the one new frame.
    buffer_hops(pair, 1, 4);
    EXPECT_EQ(pair.collector->frames_held(), 1u);
    EXPECT_FALSE(all_zero(frame_of(*pair.analyzer, 0)));
    EXPECT_TRUE(all_zero(pair.analyzer->last_snapshot().subspan(kBins)));
}

TEST(Collector, RefusedBufferCallStillCarriesOutThePendingReset) {
    AnalysisPair pair = pair_of("analysis_unet");
    ASSERT_TRUE(pair.collector->initialize({kRate, kHop, false}).ok());
    buffer_hops(pair, 4, 5);
    pair.analyzer->reset();
    const std::vector<float> short_block(kHop - 1, 0.25f);
    // One frame short of a fixed block, so the call is refused, yet a frames_held of 0 shows the
    // reset still ran.
    const RealtimeStatus refused = pair.collector->buffer(short_block);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.kind(), ErrorKind::AudioConfigMismatch);
    EXPECT_EQ(pair.collector->frames_held(), 0u);
    ASSERT_TRUE(pair.analyzer->analyze().ok());
    EXPECT_TRUE(all_zero(pair.analyzer->last_snapshot()));
}

TEST(Collector, ConfigurationAndFrameCountRules) {
    struct Case {
        std::string name;
        AudioConfig config;
        bool accepted;
        std::vector<std::size_t> calls;                  // frame counts
        std::vector<std::optional<ErrorKind>> refusals;  // nothing for an accepted call
    };
    // Refused configurations leave the collector uninitialised, so later buffer calls report
    // NotInitialized; fixed blocks need the exact length, while variable blocks accept 0 up to
    // block_size.
    const std::vector<Case> cases = {
        {"rate_7999_unsupported", {7999, 16, false}, false, {16}, {ErrorKind::NotInitialized}},
        {"rate_192001_unsupported", {192001, 16, false}, false, {16}, {ErrorKind::NotInitialized}},
        {"block_0_unsupported", {16000, 0, false}, false, {16}, {ErrorKind::NotInitialized}},
        {"fixed_needs_exact_length",
         {16000, 16, false},
         true,
         {16, 15, 17},
         {std::nullopt, ErrorKind::AudioConfigMismatch, ErrorKind::AudioConfigMismatch}},
        {"variable_takes_up_to_block",
         {16000, 16, true},
         true,
         {16, 3, 0, 17},
         {std::nullopt, std::nullopt, std::nullopt, ErrorKind::AudioConfigMismatch}},
        {"rate_8000_odd_block", {8000, 13, false}, true, {13, 13}, {std::nullopt, std::nullopt}},
        {"rate_48000_resampled", {48000, 480, false}, true, {480}, {std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisPair pair = pair_of("analysis_unet");
        const Status status = pair.collector->initialize(c.config);
        EXPECT_EQ(status.ok(), c.accepted);
        if (!status.ok()) {
            EXPECT_EQ(status.error().kind, ErrorKind::AudioConfigUnsupported);
        }
        EXPECT_EQ(pair.collector->initialized(), c.accepted);
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            // Seeding by call index keeps each block distinct but repeatable.
            const std::vector<float> block = noise(c.calls[i], static_cast<unsigned>(i));
            const RealtimeStatus result = pair.collector->buffer(block);
            if (!c.refusals[i]) {
                EXPECT_TRUE(result.ok()) << "call " << i;
            } else {
                ASSERT_FALSE(result.ok()) << "call " << i;
                EXPECT_EQ(result.kind(), *c.refusals[i]) << "call " << i;
            }
        }
        // Analysis stays available whatever the collector accepted or refused.
        EXPECT_TRUE(pair.analyzer->analyze().ok());
    }
}

TEST(Collector, FailedReinitializationLeavesItUninitialised) {
    AnalysisPair pair = pair_of("analysis_unet");
    ASSERT_TRUE(pair.collector->initialize({kRate, kHop, false}).ok());
    // The failed second initialize discards the first configuration rather than keeping it.
    ASSERT_FALSE(pair.collector->initialize({7999, kHop, false}).ok());
    const std::vector<float> block(kHop, 0.1f);
    const RealtimeStatus result = pair.collector->buffer(block);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.kind(), ErrorKind::NotInitialized);
}

// ---------------------------------------------------------------- the analyzer

TEST(Analyzer, RefusesSnapshotsOutsideTheModelsFrameRange) {
    AnalysisPair pair = pair_of("analysis_min_above_max");
    // A snapshot that fails the frame-range part of the shape check yields Internal, not a score.
    const auto result = pair.analyzer->analyze();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Internal);
}

TEST(Analyzer, RecurrentStateCarriesOverUntilReset) {
    // Silence every time: only the GRU state tells the analyses apart.
    AnalysisPair pair = pair_of("analysis_crnn");
    const auto first = pair.analyzer->analyze();
    const auto second = pair.analyzer->analyze();
    pair.analyzer->reset();
    const auto third = pair.analyzer->analyze();
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    EXPECT_NE(first.value().speaker_reverb, second.value().speaker_reverb);
    // After reset the runner's state is zero again, so the third analysis repeats the first
    // exactly.
    EXPECT_EQ(third.value().speaker_reverb, first.value().speaker_reverb);
    EXPECT_EQ(third.value().risk_score, first.value().risk_score);
    EXPECT_EQ(third.value().packet_loss, first.value().packet_loss);
}

}  // namespace
}  // namespace zav
