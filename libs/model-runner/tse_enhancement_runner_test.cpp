/*
 * Tests the target-speaker runner on deep_filter test models. It checks that the runner does
 * nothing without an embedding, which embeddings it stores or refuses, that its output depends on
 * the embedding and repeats exactly after reset, and that processing allocates nothing. build
 * loads a named model file from under ZAV_TEST_DATA_DIR. view wraps test-owned floats with chosen
 * strides, random_frame makes a seeded 17-bin frame, and stored reads back the runner's embedding.
 */
#include "libs/model-runner/tse_enhancement_runner.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zav {
namespace {

using Kind = SpeakerEmbeddingOutcome::Kind;

std::unique_ptr<TseEnhancementRunner> build(const char* name) {
    // When the variable is unset, model paths are resolved against the working directory.
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    const std::string path = std::string(root ? root : ".") + "/deep_filter/" + name + ".zavmodel";
    auto model = SharedModel::load_from_file(path.c_str());
    EXPECT_TRUE(model.ok()) << name << ": " << (model.ok() ? "" : model.error().message);
    auto runner = TseEnhancementRunner::build(std::move(model).value());
    EXPECT_TRUE(runner.ok()) << name << ": " << (runner.ok() ? "" : runner.error().message);
    return std::move(runner).value();
}

// A tensor over test-owned floats with the given shape and strides.
nerva::Tensor view(std::vector<float>& values, std::initializer_list<size_t> shape,
                   std::initializer_list<std::ptrdiff_t> strides) {
    return nerva::Tensor::borrowed_strided(values.data(), values.size(), shape,
                                           std::span<const std::ptrdiff_t>(strides.begin(), strides.size()));
}

std::vector<std::complex<float>> random_frame(uint32_t seed) {
    // A fixed seed gives the same frame for the same seed, so two runs over the same seeds can be
    // compared exactly.
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    std::vector<std::complex<float>> frame(17);
    for (auto& bin : frame) bin = {normal(rng), normal(rng)};
    return frame;
}

std::vector<float> stored(const TseEnhancementRunner& runner) {
    const auto e = runner.speaker_embedding();
    // An empty vector means no embedding is stored, so it matches an empty expectation.
    return e ? std::vector<float>(e->begin(), e->end()) : std::vector<float>{};
}

TEST(TseEnhancementRunner, DoesNotProcessWithoutAnEmbedding) {
    auto runner = build("tse");
    EXPECT_EQ(runner->kind(), RunnerKind::TseEnhancement);
    EXPECT_FALSE(runner->speaker_embedding().has_value());
    EXPECT_FALSE(runner->produces_speech_probability());
    auto frame = random_frame(1);
    const auto original = frame;
    EXPECT_FALSE(runner->process(frame).has_value());
    EXPECT_EQ(frame, original);
}

TEST(TseEnhancementRunner, EmbeddingRulesKeepThePreviousEmbeddingOnRefusal) {
    auto runner = build("tse");
    std::vector<float> first{1, 2, 3, 4, 5, 6};
    std::vector<float> longer{9, 9, 9, 9, 9, 9, 9};
    std::vector<float> gapped{10, -1, 11, -1, 12, -1, 13, -1, 14, -1, 15, -1};
    struct Step {
        const char* name;
        nerva::Tensor tensor;
        SpeakerEmbeddingOutcome expected;
        std::vector<float> stored_after;
    };
    // The steps run in order on one runner, and each refused step expects the first embedding to
    // still be stored. The strided view reads gapped at offsets 0, 2, 4, 6, 8 and 10, so it yields
    // 10 to 15 and skips the -1 gaps.
    Step steps[] = {
        {"[1, 6] is stored", view(first, {1, 6}, {6, 1}), {Kind::Stored}, first},
        {"[1, 7] is a length mismatch", view(longer, {1, 7}, {7, 1}), {Kind::LengthMismatch, 6, 7}, first},
        {"[6] is not accepted", view(longer, {6}, {1}), {Kind::NotAccepted}, first},
        {"[6, 1] is not accepted", view(longer, {6, 1}, {1, 1}), {Kind::NotAccepted}, first},
        {"[2, 3] is not accepted", view(longer, {2, 3}, {3, 1}), {Kind::NotAccepted}, first},
        {"[1, 1, 6] is not accepted", view(longer, {1, 1, 6}, {6, 6, 1}), {Kind::NotAccepted}, first},
        {"a strided [1, 6] is copied contiguous",
         view(gapped, {1, 6}, {12, 2}),
         {Kind::Stored},
         {10, 11, 12, 13, 14, 15}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const SpeakerEmbeddingOutcome got = runner->set_speaker_embedding(s.tensor);
        EXPECT_EQ(got.kind, s.expected.kind);
        EXPECT_EQ(got.expected, s.expected.expected);
        EXPECT_EQ(got.given, s.expected.given);
        EXPECT_EQ(stored(*runner), s.stored_after);
    }
    // The copy is the runner's own: changing the caller's floats changes nothing.
    gapped[0] = 100.0f;
    EXPECT_EQ(stored(*runner), (std::vector<float>{10, 11, 12, 13, 14, 15}));
}

TEST(TseEnhancementRunner, NetworkWithoutConditionerAcceptsNoEmbedding) {
    auto runner = build("tse_no_conditioner");
    std::vector<float> values(6, 0.5f);
    // Without a conditioner both a matching [1, 6] and a shorter [1, 3] tensor are refused before
    // any length check, so neither reports LengthMismatch.
    for (const nerva::Tensor& t : {view(values, {1, 6}, {6, 1}), view(values, {1, 3}, {3, 1})}) {
        EXPECT_EQ(runner->set_speaker_embedding(t).kind, Kind::NotAccepted);
    }
    EXPECT_FALSE(runner->speaker_embedding().has_value());
    auto frame = random_frame(2);
    const auto original = frame;
    EXPECT_FALSE(runner->process(frame).has_value());
    EXPECT_EQ(frame, original);
}

TEST(TseEnhancementRunner, ConditionedOutputDependsOnTheEmbeddingAndSurvivesReset) {
    auto runner = build("tse");
    std::vector<float> a{0.5f, -0.25f, 1.0f, 0.0f, 2.0f, -1.0f}, b{-1.0f, 1.0f, 0.5f, 0.5f, -2.0f, 0.25f};
    // Processes eight seeded frames in place and collects every output bin and probability, so
    // that whole runs can be compared for equality.
    const auto run = [&] {
        std::vector<std::complex<float>> all;
        std::vector<float> probabilities;
        for (uint32_t t = 0; t < 8; ++t) {
            auto frame = random_frame(10 + t);
            const std::optional<float> p = runner->process(frame);
            // With an embedding stored and a model that reports speech probabilities, every frame
            // has to yield a value.
            EXPECT_TRUE(p.has_value());
            probabilities.push_back(p.value_or(-1.0f));
            all.insert(all.end(), frame.begin(), frame.end());
        }
        return std::make_pair(all, probabilities);
    };
    ASSERT_EQ(runner->set_speaker_embedding(view(a, {1, 6}, {6, 1})).kind, Kind::Stored);
    EXPECT_TRUE(runner->produces_speech_probability());
    const auto with_a = run();
    runner->reset();
    EXPECT_EQ(stored(*runner), a) << "reset keeps the embedding";
    EXPECT_EQ(run(), with_a) << "reset zeroes the window and the recurrent states";
    // Resetting before the second embedding makes the run with b start from the same zeroed state
    // as the run with a, so only the embedding differs.
    runner->reset();
    ASSERT_EQ(runner->set_speaker_embedding(view(b, {1, 6}, {6, 1})).kind, Kind::Stored);
    const auto with_b = run();
    EXPECT_NE(with_b.first, with_a.first);
    EXPECT_EQ(with_b.second, with_a.second) << "the VAD head reads the embedding before conditioning";
}

TEST(TseEnhancementRunner, ProcessingAllocatesNothing) {
    auto runner = build("tse");
    std::vector<float> e(6, 0.1f);
    ASSERT_EQ(runner->set_speaker_embedding(view(e, {1, 6}, {6, 1})).kind, Kind::Stored);
    auto frame = random_frame(3);
    // The scope opens after the embedding is stored, so the first-time allocation in
    // set_speaker_embedding is not counted.
    zav::testing::AllocationScope scope;
    // The same buffer is processed in place each time, so every later call reads the previous
    // call's output as its input.
    for (int i = 0; i < 50; ++i) runner->process(frame);
    EXPECT_EQ(scope.count(), 0u);
}

}  // namespace
}  // namespace zav
