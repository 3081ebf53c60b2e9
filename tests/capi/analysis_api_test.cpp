/*
 * Exercises the analysis pair through its C functions. It checks null-argument refusals, the
 * status each call returns per model and call order, and zero allocations on the buffering path. A
 * two-thread test checks that the analyzer reads only snapshots the collector published. Raw
 * pointers are held in sdk handle types, so both sides are destroyed on scope exit. The threaded
 * test first builds the set of legal snapshots by a single-threaded replay. It then compares each
 * concurrent analysis against that set by raw bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi/analysis_handles.h"
#include "include/zav_sdk.h"
#include "tests/capi/processor_test_support.h"
#include "tests/support/allocation_counter.h"

namespace zav::testing {
namespace {

// Members are destroyed in reverse order, so the analyzer goes before the collector unless a test
// resets one earlier.
struct Pair {
    sdk::CollectorHandle collector;
    sdk::AnalyzerHandle analyzer;
};

Pair create_pair(const std::string& model_name) {
    const ModelHandle model = load_model(model_name);
    ZavCollector* collector = nullptr;
    ZavAnalyzer* analyzer = nullptr;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void.
    EXPECT_EQ(zav_analyzer_pair_create(&collector, &analyzer, model.get()), ZAV_STATUS_SUCCESS);
    // The pair keeps the model alive after its handle is gone.
    return Pair{sdk::CollectorHandle(collector), sdk::AnalyzerHandle(analyzer)};
}

TEST(AnalysisApi, NullPointersAreRefusedFirst) {
    const ModelHandle model = load_model("analysis_unet");
    Pair pair = create_pair("analysis_unet");
    ZavCollector* collector = nullptr;
    ZavAnalyzer* analyzer = nullptr;
    ZavAnalysisResult result{};
    const float audio[16] = {};
    EXPECT_EQ(zav_analyzer_pair_create(nullptr, &analyzer, model.get()), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_analyzer_pair_create(&collector, nullptr, model.get()), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_analyzer_pair_create(&collector, &analyzer, nullptr), ZAV_STATUS_NULL_POINTER);
    // The refused create calls must leave both out-pointers untouched at null.
    EXPECT_EQ(collector, nullptr);
    EXPECT_EQ(analyzer, nullptr);
    EXPECT_EQ(zav_collector_initialize(nullptr, 16000, 16, 0), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_collector_buffer(nullptr, audio, 16), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_collector_buffer(pair.collector.get(), nullptr, 16), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_analyzer_reset(nullptr), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_analyzer_analyze_buffered(nullptr, &result), ZAV_STATUS_NULL_POINTER);
    EXPECT_EQ(zav_analyzer_analyze_buffered(pair.analyzer.get(), nullptr), ZAV_STATUS_NULL_POINTER);
    // Destroying null must be a harmless no-op for both kinds.
    zav_collector_destroy(nullptr);
    zav_analyzer_destroy(nullptr);
}

TEST(AnalysisApi, StatusesOfTheFamily) {
    struct Case {
        std::string name;
        std::string model;
        ZavStatus create;
    };
    const std::vector<Case> cases = {
        {"unet", "analysis_unet", ZAV_STATUS_SUCCESS},
        {"crnn", "analysis_crnn", ZAV_STATUS_SUCCESS},
        {"enhancement_model", "pt48", ZAV_STATUS_MODEL_TYPE_UNSUPPORTED},
        {"vad_model", "vad_small", ZAV_STATUS_MODEL_TYPE_UNSUPPORTED},
        {"records_do_not_fit", "analysis_unet_broken", ZAV_STATUS_MODEL_TYPE_UNSUPPORTED},
        {"max_frames_0", "analysis_max_frames_0", ZAV_STATUS_MODEL_TYPE_UNSUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelHandle model = load_model(c.model);
        ZavCollector* collector = nullptr;
        ZavAnalyzer* analyzer = nullptr;
        // ASSERT here ends the whole test, not just this case, if a model gives the wrong creation
        // status.
        ASSERT_EQ(zav_analyzer_pair_create(&collector, &analyzer, model.get()), c.create);
        if (c.create != ZAV_STATUS_SUCCESS) {
            // A refused creation must leave the collector out-pointer null.
            EXPECT_EQ(collector, nullptr);
            continue;
        }
        Pair pair{sdk::CollectorHandle(collector), sdk::AnalyzerHandle(analyzer)};
        const std::vector<float> block = noise(16, 0.3f, 5);
        ZavAnalysisResult result{};
        // Buffering before a successful initialize is refused; the failed initialize with 7999 Hz
        // must not count as one.
        EXPECT_EQ(zav_collector_buffer(collector, block.data(), 16), ZAV_STATUS_NOT_INITIALIZED);
        EXPECT_EQ(zav_collector_initialize(collector, 7999, 16, 0), ZAV_STATUS_AUDIO_CONFIG_UNSUPPORTED);
        EXPECT_EQ(zav_collector_buffer(collector, block.data(), 16), ZAV_STATUS_NOT_INITIALIZED);
        EXPECT_EQ(zav_collector_initialize(collector, 16000, 16, 0), ZAV_STATUS_SUCCESS);
        // With a fixed block size of 16 (variable flag 0), 15 frames is a mismatch and is refused.
        EXPECT_EQ(zav_collector_buffer(collector, block.data(), 15), ZAV_STATUS_AUDIO_CONFIG_MISMATCH);
        EXPECT_EQ(zav_collector_buffer(collector, block.data(), 16), ZAV_STATUS_SUCCESS);
        EXPECT_EQ(zav_analyzer_analyze_buffered(analyzer, &result), ZAV_STATUS_SUCCESS);
        EXPECT_EQ(zav_analyzer_reset(analyzer), ZAV_STATUS_SUCCESS);
        EXPECT_EQ(zav_analyzer_analyze_buffered(analyzer, &result), ZAV_STATUS_SUCCESS);
        // Either handle may go first.
        if (c.name == "crnn") pair.collector.reset();
    }
    // This pair is created but never initialized. Its analyzer is still expected to report
    // ZAV_STATUS_INTERNAL on analysis.
    Pair refusing = create_pair("analysis_min_above_max");
    ZavAnalysisResult result{};
    EXPECT_EQ(zav_analyzer_analyze_buffered(refusing.analyzer.get(), &result), ZAV_STATUS_INTERNAL);
}

// Every buffer call after initialization, reset requests between them and refused calls included,
// allocates nothing.
TEST(AnalysisAllocations, BufferingAllocatesNothing) {
    const StreamConfig configs[] = {
        {"analysis_unet", 16000, 16, false},
        {"analysis_unet", 44100, 441, false},
        {"analysis_crnn", 8000, 13, true},
        {"analysis_crnn", 48000, 480, true},
    };
    for (const StreamConfig& config : configs) {
        SCOPED_TRACE(describe(config));
        Pair pair = create_pair(config.model);
        ASSERT_EQ(zav_collector_initialize(pair.collector.get(), config.rate, config.block,
                                           config.variable ? 1 : 0),
                  ZAV_STATUS_SUCCESS);
        const std::vector<std::size_t> lengths = call_lengths(config, config.block * 400, 17);
        // One sample longer than a block, so the deliberate over-long call at 655 reads inside the
        // buffer.
        const std::vector<float> audio = noise(config.block + 1, 0.5f, 19);
        std::vector<ZavStatus> statuses;
        // Each call pushes one status, plus one when call % 97 == 50 and one when call % 131 == 7.
        // The total stays within 2 × lengths.size(), so push_back never reallocates inside the
        // allocation scope.
        statuses.reserve(2 * lengths.size());
        {
            const AllocationScope allocations;
            for (std::size_t call = 0; call < lengths.size(); ++call) {
                if (call % 97 == 50) statuses.push_back(zav_analyzer_reset(pair.analyzer.get()));
                // block + 1 frames exceeds the initialized block size, so this call is refused in
                // both the fixed and the variable configurations.
                if (call % 131 == 7)
                    statuses.push_back(
                        zav_collector_buffer(pair.collector.get(), audio.data(), config.block + 1));
                statuses.push_back(zav_collector_buffer(pair.collector.get(), audio.data(), lengths[call]));
            }
            EXPECT_EQ(allocations.count(), 0u);
        }
        std::size_t refused = 0;
        for (ZavStatus status : statuses) {
            if (status == ZAV_STATUS_AUDIO_CONFIG_MISMATCH)
                ++refused;
            else
                EXPECT_EQ(status, ZAV_STATUS_SUCCESS);
        }
        // Counts the calls with call % 131 == 7 below lengths.size(). For 138 calls only call 7
        // qualifies: (138 + 123) / 131 = 1. For 139, call 138 joins it: 262 / 131 = 2.
        EXPECT_EQ(refused, (lengths.size() + 131 - 7 - 1) / 131);
    }
}

using Snapshot = std::vector<std::complex<float>>;

std::string key_of(std::span<const std::complex<float>> snapshot) {
    // The snapshot's raw bytes serve as a set key, so two snapshots match only when they are
    // bitwise identical.
    return std::string(reinterpret_cast<const char*>(snapshot.data()), snapshot.size_bytes());
}

// One thread buffers one hop per call at real-time pace while another analyses in a loop; every
// snapshot the analyzer reads must be one the collector published (no torn or mixed snapshot). The set
// of published snapshots comes from a single-threaded replay of the same audio. Meant for ThreadSanitizer
// too.
TEST(AnalysisThreads, AnalyzerReadsOnlyPublishedSnapshots) {
    constexpr std::size_t kHop = 16;
    constexpr std::size_t kCalls = 1500;  // 1.5 s of audio at 16 kHz, fed in real time
    const std::vector<float> audio = noise(kHop * kCalls, 0.4f, 31);

    std::set<std::string> published;
    {
        Pair replay = create_pair("analysis_unet");
        ASSERT_EQ(zav_collector_initialize(replay.collector.get(), 16000, kHop, 0), ZAV_STATUS_SUCCESS);
        ZavAnalysisResult result{};
        // The analysis before any audio is buffered also yields a snapshot the concurrent run may
        // observe.
        ASSERT_EQ(zav_analyzer_analyze_buffered(replay.analyzer.get(), &result), ZAV_STATUS_SUCCESS);
        // Reads the core's last snapshot through the internal handle layout declared in
        // capi/analysis_handles.h.
        published.insert(key_of(replay.analyzer->analyzer->last_snapshot()));
        for (std::size_t call = 0; call < kCalls; ++call) {
            ASSERT_EQ(zav_collector_buffer(replay.collector.get(), audio.data() + call * kHop, kHop),
                      ZAV_STATUS_SUCCESS);
            ASSERT_EQ(zav_analyzer_analyze_buffered(replay.analyzer.get(), &result), ZAV_STATUS_SUCCESS);
            published.insert(key_of(replay.analyzer->analyzer->last_snapshot()));
        }
    }

    Pair pair = create_pair("analysis_unet");
    ASSERT_EQ(zav_collector_initialize(pair.collector.get(), 16000, kHop, 0), ZAV_STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::thread audio_thread([&] {
        const auto period = std::chrono::microseconds(1000);  // one 16-sample hop lasts 1 ms
        auto next = std::chrono::steady_clock::now();
        for (std::size_t call = 0; call < kCalls; ++call) {
            EXPECT_EQ(zav_collector_buffer(pair.collector.get(), audio.data() + call * kHop, kHop),
                      ZAV_STATUS_SUCCESS);
            next += period;
            // Sleeping until an accumulated deadline keeps the pace tied to the start time, so one
            // late wake-up does not shift every later call.
            std::this_thread::sleep_until(next);
        }
        done = true;
    });
    std::size_t analyses = 0;
    std::size_t unknown = 0;
    std::set<std::string> seen;
    // The analyzer spins as fast as it can until the audio thread sets done, reading snapshots
    // mid-publication.
    while (!done) {
        ZavAnalysisResult result{};
        ASSERT_EQ(zav_analyzer_analyze_buffered(pair.analyzer.get(), &result), ZAV_STATUS_SUCCESS);
        const std::string key = key_of(pair.analyzer->analyzer->last_snapshot());
        // A key absent from the replay set means a snapshot the collector never published.
        if (published.count(key) == 0) ++unknown;
        seen.insert(key);
        ++analyses;
    }
    audio_thread.join();
    EXPECT_EQ(unknown, 0u);
    // More than 10 distinct snapshots shows the analyzer actually followed the stream; the message
    // reports how many analyses ran.
    EXPECT_GT(seen.size(), 10u) << analyses << " analyses";
}

}  // namespace
}  // namespace zav::testing
