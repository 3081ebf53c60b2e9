// Cost per call of the processor's process function with a Passthrough model: the processing core's
// own overhead (block adaptation, STFT analysis and synthesis, delay line, mix), without a network.
// With metrics on (third argument 1) the same calls also fold their measurements into the metrics
// snapshot and publish it, while a background thread exports once a second to a closed loopback port;
// the difference between the two rows is the per-call cost of metrics.
//
// The detector's call cannot go without a network, so it runs the smallest voice-activity model the
// model writer makes at the same framing (BM_VadProcess); BM_VadNetwork times that model's runner
// alone on one hop's spectrum, so the call path's own share is the difference. BM_RealFftPair times the
// two transforms every processor hop needs, the floor the processor rows are compared with.
// Usage: processor_bench PASSTHROUGH.zavmodel VAD.zavmodel [benchmark flags]; bench/processor_bench.sh
// writes both models.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "capi/handles.h"
#include "core/dsp/stft/real_fft.h"
#include "core/sdk-telemetry/metrics_registration.h"
#include "include/zav_sdk.h"
#include "libs/model-runner/runner_factory.h"
#include "sdk/handles.h"

namespace {

std::string g_model_path;
std::string g_vad_model_path;

// The test signal: a steady level, as the processor rows use.
constexpr float kLevel = 0.1f;

void BM_ProcessorProcess(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto block = static_cast<size_t>(state.range(1));
    const ZavOtelConfig metrics{.enable = 1, .session_id = "bench", .export_interval_ms = 1000};
    const ZavOtelConfig* otel = state.range(2) != 0 ? &metrics : nullptr;
    ZavModel* raw_model = nullptr;
    if (zav_model_create_from_file(&raw_model, g_model_path.c_str()) != ZAV_STATUS_SUCCESS) {
        state.SkipWithError("cannot load the model");
        return;
    }
    zav::sdk::ModelHandle model(raw_model);
    ZavProcessor* raw_processor = nullptr;
    if (zav_processor_create(&raw_processor, model.get(), otel) != ZAV_STATUS_SUCCESS ||
        zav_processor_initialize(raw_processor, rate, block, 0) != ZAV_STATUS_SUCCESS) {
        state.SkipWithError("cannot create the processor");
        return;
    }
    zav::sdk::ProcessorHandle processor(raw_processor);
    std::vector<float> audio(block, kLevel);
    for (auto _ : state) {
        zav_processor_process(processor.get(), audio.data(), audio.size());
        benchmark::DoNotOptimize(audio.data());
    }
    state.counters["realtime_factor"] =
        benchmark::Counter(static_cast<double>(block) / rate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ProcessorProcess)
    ->ArgNames({"rate", "block", "metrics"})
    ->Args({48000, 480, 0})
    ->Args({48000, 480, 1})
    ->Args({48000, 512, 0})
    ->Args({16000, 160, 0})
    ->Args({16000, 160, 1})
    ->Args({44100, 441, 0});

// The floor under a processor call: one forward and one inverse real FFT of the frame length at the
// caller's rate (960 at 48 kHz, 320 at 16 kHz, 882 at 44.1 kHz), the part of a hop no copy can avoid.
void BM_RealFftPair(benchmark::State& state) {
    zav::dsp::RealFft fft(static_cast<std::size_t>(state.range(0)));
    std::fill(fft.time().begin(), fft.time().end(), kLevel);
    for (auto _ : state) {
        fft.forward();
        fft.spectrum().front().imag(0.0f);
        fft.spectrum().back().imag(0.0f);
        fft.inverse();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RealFftPair)->ArgName("size")->Arg(960)->Arg(320)->Arg(882);

void BM_VadProcess(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto block = static_cast<size_t>(state.range(1));
    ZavModel* raw_model = nullptr;
    if (zav_model_create_from_file(&raw_model, g_vad_model_path.c_str()) != ZAV_STATUS_SUCCESS) {
        state.SkipWithError("cannot load the detection model");
        return;
    }
    zav::sdk::ModelHandle model(raw_model);
    ZavVad* raw_vad = nullptr;
    if (zav_vad_create(&raw_vad, model.get(), nullptr) != ZAV_STATUS_SUCCESS ||
        zav_vad_initialize(raw_vad, rate, block, 0) != ZAV_STATUS_SUCCESS) {
        state.SkipWithError("cannot create the detector");
        return;
    }
    zav::sdk::VadHandle vad(raw_vad);
    const std::vector<float> audio(block, kLevel);
    for (auto _ : state) {
        zav_vad_process(vad.get(), audio.data(), audio.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_VadProcess)
    ->ArgNames({"rate", "block"})
    ->Args({48000, 480})
    ->Args({48000, 512})
    ->Args({16000, 160})
    ->Args({44100, 441});

// The detection model's runner alone on one model-rate spectrum: the network's share of every hop.
void BM_VadNetwork(benchmark::State& state) {
    ZavModel* raw_model = nullptr;
    if (zav_model_create_from_file(&raw_model, g_vad_model_path.c_str()) != ZAV_STATUS_SUCCESS) {
        state.SkipWithError("cannot load the detection model");
        return;
    }
    zav::sdk::ModelHandle model(raw_model);
    auto runner = zav::build_streaming_runner(model->model);
    if (!runner) {
        state.SkipWithError("cannot build the runner");
        return;
    }
    const std::size_t bins = model->model->stft_config().fft_size / 2 + 1;
    std::vector<std::complex<float>> spectrum(bins, {kLevel, 0.0f});
    for (auto _ : state) {
        benchmark::DoNotOptimize(runner.value()->process(spectrum));
    }
}
BENCHMARK(BM_VadNetwork);

// The metrics work alone, as the processor does it once per call: read the clock twice, fold the call
// into the snapshot, publish it.
void BM_MetricsRecord(benchmark::State& state) {
    using zav::telemetry::Clock;
    auto registration = zav::telemetry::MetricsRegistration::create(
        zav::telemetry::OtelSettings{.enable = true, .session_id = "bench", .export_interval_ms = 1000},
        "passthrough-48k-bench", false, zav::telemetry::process_environment());
    if (!registration) {
        state.SkipWithError("cannot register");
        return;
    }
    zav::telemetry::CallMeasurements call{.sample_rate = 48000, .block_size = 480, .audio_delay = 480};
    for (auto _ : state) {
        call.start = Clock::now();
        registration.value()->record(call);
    }
}
BENCHMARK(BM_MetricsRecord);

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PASSTHROUGH.zavmodel VAD.zavmodel [benchmark flags]\n", argv[0]);
        return 2;
    }
    g_model_path = argv[1];
    g_vad_model_path = argv[2];
    // Metrics export goes to a closed port on loopback: the exporter fails quietly, off the audio thread.
    setenv("OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:9", 1);
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
