// libFuzzer target for whole model files through the C functions: each input (with its header repaired to
// match, so that mutations reach the record decoders) is loaded, then made into a processor or a detector,
// initialized at two configurations and run for a few hops, with its context read and written, or made
// into a collector/analyzer pair that buffers a few blocks and analyses them. Every
// outcome must be a status: an abort, a sanitizer report, a hang or an allocation beyond the fuzzer's
// limit is a finding.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/header_repair.h"
#include "include/zav_sdk.h"
#include "sdk/handles.h"

namespace {

using zav::sdk::AnalyzerHandle;
using zav::sdk::CollectorHandle;
using zav::sdk::ModelHandle;
using zav::sdk::ProcessorContextHandle;
using zav::sdk::ProcessorHandle;
using zav::sdk::VadContextHandle;
using zav::sdk::VadHandle;

// Hops of audio each configuration is run for.
constexpr std::size_t kHops = 3;

// The input as a file: an in-memory regular file reached through its /proc path, rewritten per input.
class InputFile {
  public:
    InputFile() : descriptor_(::memfd_create("zav-model-fuzz", MFD_CLOEXEC)) {
        if (descriptor_ < 0) __builtin_trap();
        path_ = "/proc/self/fd/" + std::to_string(descriptor_);
    }

    const char* write(const std::vector<std::byte>& bytes) {
        if (::ftruncate(descriptor_, 0) != 0) __builtin_trap();
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written =
                ::pwrite(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (written <= 0) __builtin_trap();
            done += static_cast<std::size_t>(written);
        }
        return path_.c_str();
    }

  private:
    int descriptor_;
    std::string path_;
};

struct Config {
    uint32_t rate;
    std::size_t block;
    bool variable;
};

// Two configurations: the model's own rate with its optimal block, and another rate with variable blocks.
std::vector<Config> configs(const ZavModel* model) {
    uint32_t native = 0;
    if (zav_model_get_optimal_sample_rate(model, &native) != ZAV_STATUS_SUCCESS) __builtin_trap();
    const uint32_t other = native == 16000 ? 44100 : 16000;
    std::vector<Config> result;
    for (const auto& [rate, variable] : {std::pair{native, false}, std::pair{other, true}}) {
        std::size_t block = 0;
        if (zav_model_get_optimal_block_size(model, rate, &block) != ZAV_STATUS_SUCCESS) __builtin_trap();
        result.push_back({rate, block, variable});
    }
    return result;
}

std::vector<float> audio(std::size_t frames, unsigned seed) {
    std::vector<float> samples(frames);
    uint32_t state = seed * 2654435761u + 1;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<float>(static_cast<int32_t>(state)) * (0.5f / 2147483648.0f);
    }
    return samples;
}

void run_processor(const ZavModel* model) {
    ZavProcessor* created = nullptr;
    if (zav_processor_create(&created, model, nullptr) != ZAV_STATUS_SUCCESS) return;
    const ProcessorHandle processor(created);
    ZavProcessorContext* context_created = nullptr;
    if (zav_processor_context_create(&context_created, processor.get()) != ZAV_STATUS_SUCCESS)
        __builtin_trap();
    const ProcessorContextHandle context(context_created);
    for (const Config& config : configs(model)) {
        if (zav_processor_initialize(processor.get(), config.rate, config.block, config.variable) !=
            ZAV_STATUS_SUCCESS) {
            continue;
        }
        std::size_t delay = 0;
        zav_processor_context_get_audio_delay(context.get(), &delay);
        zav_processor_context_set_parameter(context.get(), 1, 0.5f);
        std::vector<float> block = audio(config.block, config.rate);
        for (std::size_t hop = 0; hop < kHops; ++hop) {
            if (zav_processor_process(processor.get(), block.data(), block.size()) != ZAV_STATUS_SUCCESS) {
                __builtin_trap();
            }
        }
        zav_processor_context_reset(context.get());
        zav_processor_process(processor.get(), block.data(), block.size());
    }
}

void run_vad(const ZavModel* model) {
    ZavVad* created = nullptr;
    if (zav_vad_create(&created, model, nullptr) != ZAV_STATUS_SUCCESS) return;
    const VadHandle vad(created);
    ZavVadContext* context_created = nullptr;
    if (zav_vad_context_create(&context_created, vad.get()) != ZAV_STATUS_SUCCESS) __builtin_trap();
    const VadContextHandle context(context_created);
    for (const Config& config : configs(model)) {
        if (zav_vad_initialize(vad.get(), config.rate, config.block, config.variable) != ZAV_STATUS_SUCCESS) {
            continue;
        }
        const std::vector<float> block = audio(config.block, config.rate);
        for (std::size_t hop = 0; hop < kHops; ++hop) {
            if (zav_vad_process(vad.get(), block.data(), block.size()) != ZAV_STATUS_SUCCESS)
                __builtin_trap();
        }
        uint8_t speech = 0;
        float probability = 0.0f;
        zav_vad_context_is_speech_detected(context.get(), &speech);
        zav_vad_context_get_raw_vad_probability(context.get(), &probability);
        zav_vad_context_set_parameter(context.get(), 0, 0.5f);
        zav_vad_context_reset(context.get());
    }
}

void run_analysis(const ZavModel* model) {
    ZavCollector* collector_created = nullptr;
    ZavAnalyzer* analyzer_created = nullptr;
    if (zav_analyzer_pair_create(&collector_created, &analyzer_created, model) != ZAV_STATUS_SUCCESS) return;
    const CollectorHandle collector(collector_created);
    const AnalyzerHandle analyzer(analyzer_created);
    for (const Config& config : configs(model)) {
        if (zav_collector_initialize(collector.get(), config.rate, config.block, config.variable) !=
            ZAV_STATUS_SUCCESS) {
            continue;
        }
        const std::vector<float> block = audio(config.block, config.rate);
        for (std::size_t hop = 0; hop < kHops; ++hop) {
            if (zav_collector_buffer(collector.get(), block.data(), block.size()) != ZAV_STATUS_SUCCESS)
                __builtin_trap();
        }
        // An analysis may refuse (7) when the model's arenas cannot hold it; that is a status, not a finding.
        ZavAnalysisResult result{};
        zav_analyzer_analyze_buffered(analyzer.get(), &result);
        zav_analyzer_reset(analyzer.get());
        zav_analyzer_analyze_buffered(analyzer.get(), &result);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static InputFile file;
    const auto input = std::as_bytes(std::span(data, size));
    std::vector<std::byte> bytes(input.begin(), input.end());
    zav::fuzz::repair_header(bytes);
    ZavModel* created = nullptr;
    if (zav_model_create_from_file(&created, file.write(bytes)) != ZAV_STATUS_SUCCESS) return 0;
    const ModelHandle model(created);
    run_processor(model.get());
    run_vad(model.get());
    run_analysis(model.get());
    return 0;
}
