/*
 * Builds and drives the runner for analysis models. build checks the model's runner kind, builds a
 * CRNN or U-Net from the network record, and creates arenas sized by the container. It then proves
 * the setup with one silent pass over max_frames frames before handing the runner out. process
 * turns each snapshot of complex spectra into magnitudes in the heap arena and runs the chosen
 * network through std::visit. Arena failures are recorded in the arenas rather than returned, so
 * each caller of run checks arenas_.ok() afterwards.
 */
#include "libs/model-runner/analyzer_runner.h"

#include <cmath>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libs/base/check.h"
#include "libs/model-runner/runner_kind.h"

namespace zav {

namespace {

using nerva::custom_layers::analysis::AudioInsightCrnn;
using nerva::custom_layers::analysis::ObservabilityUnet;

// Every refusal made here carries ModelTypeUnsupported, which sets a model this build cannot run
// apart from an internal failure.
Error unsupported(std::string message) {
    return Error{ErrorKind::ModelTypeUnsupported, std::move(message)};
}

// The network an analysis record describes; a record that does not fit is a model this build cannot run.
template <class Network, class Record>
Result<Network> build_network(const Record& record, std::size_t bins) {
    auto built = Network::create(record.config, record.params, bins);
    // The engine's message is kept, but its error kind is replaced by ModelTypeUnsupported.
    if (!built) return unsupported(std::move(built).error().message);
    return std::move(built).value();
}

}  // namespace

Result<std::unique_ptr<AnalyzerRunner>> AnalyzerRunner::build(Ref<SharedModel> model) {
    auto kind = select_runner_kind(model->container());
    if (!kind) return std::move(kind).error();
    if (kind.value() != RunnerKind::Analyzer) return unsupported("not an analysis model");
    const zavmodel::ModelContainer& container = model->container();
    // A runner kind of Analyzer is taken to mean the metadata is AnalysisMetadata; std::get throws
    // std::bad_variant_access if it is not.
    const auto& settings = std::get<zavmodel::AnalysisMetadata>(container.metadata);
    // Bins of a real-input FFT: an fft_size of 512 gives 512 / 2 + 1 = 257 bins.
    const std::size_t bins = static_cast<std::size_t>(settings.stft.fft_size / 2 + 1);

    std::optional<Network> network;
    if (const auto* crnn = std::get_if<zavmodel::AudioInsightCrnnNetwork>(&container.network)) {
        auto built = build_network<AudioInsightCrnn>(*crnn, bins);
        if (!built) return std::move(built).error();
        // The in_place_index values must follow the order of the Network variant: 0 is the CRNN
        // and 1 is the U-Net.
        network.emplace(std::in_place_index<0>, std::move(built).value());
    } else {
        // Any record that is not a CRNN is read as a U-Net; std::get throws if it is neither.
        const auto& unet = std::get<zavmodel::ObservabilityUnetNetwork>(container.network);
        auto built = build_network<ObservabilityUnet>(unet, bins);
        if (!built) return std::move(built).error();
        network.emplace(std::in_place_index<1>, std::move(built).value());
    }
    auto arenas = nerva::Arenas::create(static_cast<std::size_t>(container.scratch_arena_size),
                                        static_cast<std::size_t>(container.stack_arena_size),
                                        static_cast<std::size_t>(container.heap_arena_size));
    // Arena errors keep their own kind, unlike network errors, which are turned into
    // ModelTypeUnsupported.
    if (!arenas) return std::move(arenas).error();
    std::unique_ptr<AnalyzerRunner> runner(
        new AnalyzerRunner(std::move(model), std::move(*network), std::move(arenas).value(), bins));

    // The analyzer always hands over max_frames frames; a network that cannot take them, or whose pass
    // over them outgrows the arenas, could never score anything.
    const std::size_t frames = static_cast<std::size_t>(settings.max_frames);
    if (!runner->accepts_frames(frames)) {
        return unsupported("the analysis network cannot take the model's max_frames frames");
    }
    // Value-initialized, so every value is zero: for example, 100 frames of 257 bins is 25700 zero
    // values.
    const std::vector<std::complex<float>> silence(frames * bins);
    AnalysisRawScores ignored;
    // The scores are thrown away; only whether the arenas recorded a failure during the pass
    // matters.
    runner->run(silence, ignored);
    if (!runner->arenas_.ok()) {
        return unsupported("the network does not fit the model's arenas: " +
                           std::string(runner->arenas_.failure()));
    }
    // The dry pass advanced the CRNN's recurrent state, so that state is zeroed before the first
    // real snapshot.
    runner->reset();
    return runner;
}

AnalyzerRunner::AnalyzerRunner(Ref<SharedModel> model, Network network, nerva::Arenas arenas,
                               std::size_t bins)
    : model_(std::move(model)), network_(std::move(network)), arenas_(std::move(arenas)), bins_(bins) {}

const zavmodel::AnalysisMetadata& AnalyzerRunner::settings() const {
    return std::get<zavmodel::AnalysisMetadata>(model_->container().metadata);
}

bool AnalyzerRunner::accepts_frames(std::size_t frames) const {
    // Only the U-Net limits the frame count; any other network takes any count.
    if (const auto* unet = std::get_if<ObservabilityUnet>(&network_)) return unet->accepts_frames(frames);
    return true;
}

std::optional<AnalysisRawScores> AnalyzerRunner::process(std::span<const std::complex<float>> snapshot) {
    // Integer division drops a trailing partial frame: 1000 values at 257 bins is 3 frames, and
    // the last 229 values are ignored.
    if (!accepts_frames(snapshot.size() / bins_)) return std::nullopt;
    AnalysisRawScores scores;
    run(snapshot, scores);
    if (!arenas_.ok()) {
        // Without clearing, arenas_.ok() would stay false and every later snapshot would also
        // return nothing.
        arenas_.clear_failure();
        return std::nullopt;
    }
    return scores;
}

void AnalyzerRunner::run(std::span<const std::complex<float>> snapshot, AnalysisRawScores& scores) {
    const std::size_t frames = snapshot.size() / bins_;
    // If the heap cannot hold the magnitudes, the tensor is not ok and the fill is skipped.
    // forward still runs, and the arenas keep the failure for the caller to check.
    const nerva::Tensor magnitudes = arenas_.heap_tensor({frames, bins_});
    if (magnitudes.ok()) {
        float* m = magnitudes.data();
        for (std::size_t i = 0; i < frames * bins_; ++i) {
            const float re = snapshot[i].real();
            const float im = snapshot[i].imag();
            // Magnitude of each complex value: 3 + 4i gives 5.
            m[i] = std::sqrt(re * re + im * im);
        }
    }
    std::visit([&](auto& network) { network.forward(magnitudes, arenas_, scores); }, network_);
}

void AnalyzerRunner::reset() {
    // Only the CRNN keeps recurrent state, so reset does nothing for a U-Net.
    if (auto* crnn = std::get_if<AudioInsightCrnn>(&network_)) crnn->reset();
}

}  // namespace zav
