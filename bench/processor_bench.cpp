// Cost per call of the processor's process function with a Passthrough model: the processing core's
// own overhead (block adaptation, STFT analysis and synthesis, delay line, mix), without a network.
// Usage: processor_bench MODEL.zavmodel [benchmark flags]; bench/processor_bench.sh writes the model.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "include/zav_sdk.h"
#include "sdk/handles.h"

namespace {

std::string g_model_path;

void BM_ProcessorProcess(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto block = static_cast<size_t>(state.range(1));
    ZavModel* raw_model = nullptr;
    if (zav_model_create_from_file(&raw_model, g_model_path.c_str()) != ZAV_STATUS_SUCCESS) {
        state.SkipWithError("cannot load the model");
        return;
    }
    zav::sdk::ModelHandle model(raw_model);
    ZavProcessor* raw_processor = nullptr;
    if (zav_processor_create(&raw_processor, model.get(), nullptr) != ZAV_STATUS_SUCCESS ||
        zav_processor_initialize(raw_processor, rate, block, 0) != ZAV_STATUS_SUCCESS) {
        state.SkipWithError("cannot create the processor");
        return;
    }
    zav::sdk::ProcessorHandle processor(raw_processor);
    std::vector<float> audio(block, 0.1f);
    for (auto _ : state) {
        zav_processor_process(processor.get(), audio.data(), audio.size());
        benchmark::DoNotOptimize(audio.data());
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(block) / rate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProcessorProcess)
    ->Args({48000, 480})
    ->Args({48000, 512})
    ->Args({16000, 160})
    ->Args({44100, 441});

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MODEL.zavmodel [benchmark flags]\n", argv[0]);
        return 2;
    }
    g_model_path = argv[1];
    argv[1] = argv[0];
    --argc;
    ++argv;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
