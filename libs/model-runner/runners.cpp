/*
 * Picks a runner for a model container by matching its metadata type against its network
 * alternative, builds the enhancement or voice-activity network that alternative describes, and
 * runs enhancement one frame at a time. build_runner dispatches on select_runner_kind to the
 * matching runner's build. EnhancementRunner::build checks the kind again, builds the network and
 * arenas, checks FFT sizes and does one dry forward pass before handing out the runner. Each
 * process call first pushes the hop into the FrameWindow, then lets the network read that window
 * and overwrite the spectrum, drawing on the same arenas.
 */
#include "libs/model-runner/runners.h"

#include <algorithm>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/base/check.h"
#include "libs/model-runner/deep_filter_networks.h"
#include "libs/model-runner/fast_enhancer_network.h"
#include "libs/model-runner/tse_enhancement_runner.h"
#include "libs/model-runner/vad_runner.h"

namespace zav {

namespace {

using zavmodel::ModelNetwork;

// True when the variant holds any of the listed alternatives; the fold over || stops at the first
// match, and an empty list yields false.
template <class... Networks>
bool holds_one_of(const ModelNetwork& network) {
    return (std::holds_alternative<Networks>(network) || ...);
}

// Every refusal in this file carries ModelTypeUnsupported; only the message differs.
Error unsupported(std::string message) {
    return Error{ErrorKind::ModelTypeUnsupported, std::move(message)};
}

}  // namespace

Result<RunnerKind> select_runner_kind(const zavmodel::ModelContainer& container) {
    using namespace zavmodel;
    const ModelNetwork& network = container.network;
    return std::visit(
        [&](const auto& metadata) -> Result<RunnerKind> {
            using Metadata = std::decay_t<decltype(metadata)>;
            if constexpr (std::is_same_v<Metadata, EnhancementMetadata> ||
                          std::is_same_v<Metadata, Enhancement48kMetadata>) {
                // Both enhancement metadata types lead to the same runner and accept the same
                // three networks.
                if (holds_one_of<DfnNetwork, FastEnhancerNetwork, PassthroughNetwork>(network)) {
                    return RunnerKind::Enhancement;
                }
                return unsupported("enhancement models need a Dfn, FastEnhancer or Passthrough network");
            } else if constexpr (std::is_same_v<Metadata, TseEnhancementMetadata>) {
                if (holds_one_of<DfnNetwork>(network)) return RunnerKind::TseEnhancement;
                return unsupported("target-speaker models need a Dfn network");
            } else if constexpr (std::is_same_v<Metadata, VadMetadata>) {
                if (holds_one_of<DfnVadNetwork>(network)) return RunnerKind::Vad;
                return unsupported("voice-activity models need a DfnVad network");
            } else if constexpr (std::is_same_v<Metadata, AnalysisMetadata>) {
                if (holds_one_of<AudioInsightCrnnNetwork, ObservabilityUnetNetwork>(network)) {
                    return RunnerKind::Analyzer;
                }
                return unsupported("analysis models need an AudioInsightCrnn or ObservabilityUnet network");
            } else {
                // The static_assert lets the final branch compile only for EnrollmentMetadata, so
                // a metadata alternative added to the variant without its own branch here stops
                // the build instead of being treated as enrollment.
                static_assert(std::is_same_v<Metadata, EnrollmentMetadata>);
                if (holds_one_of<TitaNetNetwork>(network)) return RunnerKind::Enrollment;
                return unsupported("enrollment models need a TitaNet network");
            }
        },
        container.metadata);
}

FrameWindow::FrameWindow(std::size_t bins, std::size_t frames) : bins_(bins), frames_(frames) {
    // At least one float is allocated so data_ is never null, even with zero bins or frames; 481
    // bins by 3 frames gives 2 × 481 × 3 = 2886 floats, real plane first.
    const std::size_t count = std::max<std::size_t>(2 * bins * frames, 1);
    // Aligned array new must be paired with the aligned array delete in AlignedDelete; the block
    // is zeroed because raw operator new leaves it uninitialised.
    auto* data = static_cast<float*>(::operator new[](count * sizeof(float), std::align_val_t{kAlignment}));
    std::fill_n(data, count, 0.0f);
    data_.reset(data);
}

void FrameWindow::AlignedDelete::operator()(float* data) const {
    ::operator delete[](data, std::align_val_t{kAlignment});
}

void FrameWindow::push(std::span<const std::complex<float>> spectrum) {
    // The size check runs before the frames check, so a zero-frame window given a too-long
    // spectrum reports the size first.
    ZAV_CHECK(spectrum.size() <= bins_, "mid > len");
    // With zero frames, frames_ - 1 wraps around as a size_t, so this check must pass before the
    // writes below.
    ZAV_CHECK(frames_ != 0, "chunk size must be non-zero");
    float* const real_plane = data_.get();
    float* const imag_plane = data_.get() + bins_ * frames_;
    for (std::size_t bin = 0; bin < spectrum.size(); ++bin) {
        float* const row = real_plane + bin * frames_;
        // Shifts the row left by one frame, dropping the oldest: with frames_ = 3, [a b c] becomes
        // [b c c], and the next line makes it [b c new]. Rows past spectrum.size() keep their old
        // frames.
        std::copy(row + 1, row + frames_, row);
        row[frames_ - 1] = spectrum[bin].real();
    }
    // The imaginary plane starts bins_ × frames_ floats after the real one and is shifted the same
    // way.
    for (std::size_t bin = 0; bin < spectrum.size(); ++bin) {
        float* const row = imag_plane + bin * frames_;
        std::copy(row + 1, row + frames_, row);
        row[frames_ - 1] = spectrum[bin].imag();
    }
}

void FrameWindow::reset() {
    // Uses the same floor of one float as the constructor, so the zeroed length matches what was
    // allocated.
    std::fill_n(data_.get(), std::max<std::size_t>(2 * bins_ * frames_, 1), 0.0f);
}

Result<std::unique_ptr<EnhancementNetwork>> build_enhancement_network(const ModelNetwork& network) {
    using namespace zavmodel;
    return std::visit(
        [](const auto& record) -> Result<std::unique_ptr<EnhancementNetwork>> {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, PassthroughNetwork>) {
                // A null network is the success value for Passthrough; runners treat it as nothing
                // to run.
                return std::unique_ptr<EnhancementNetwork>();
            } else if constexpr (std::is_same_v<Record, DfnNetwork>) {
                auto built = DeepFilterEnhancementNetwork::build(record);
                if (!built) return std::move(built).error();
                return std::unique_ptr<EnhancementNetwork>(std::move(built).value());
            } else if constexpr (std::is_same_v<Record, FastEnhancerNetwork>) {
                auto built = FastEnhancerEnhancementNetwork::build(record);
                if (!built) return std::move(built).error();
                return std::unique_ptr<EnhancementNetwork>(std::move(built).value());
            } else {
                // Any other alternative, DfnVad included, is refused here rather than built.
                return unsupported("not an enhancement network");
            }
        },
        network);
}

Result<std::unique_ptr<VadNetwork>> build_vad_network(const ModelNetwork& network) {
    using namespace zavmodel;
    return std::visit(
        [](const auto& record) -> Result<std::unique_ptr<VadNetwork>> {
            using Record = std::decay_t<decltype(record)>;
            if constexpr (std::is_same_v<Record, DfnVadNetwork>) {
                auto built = DeepFilterVadNetwork::build(record);
                if (!built) return std::move(built).error();
                return std::unique_ptr<VadNetwork>(std::move(built).value());
            } else {
                // Only DfnVad is built; every other alternative is refused.
                return unsupported("not a voice-activity network");
            }
        },
        network);
}

Result<std::unique_ptr<EnhancementRunner>> EnhancementRunner::build(Ref<SharedModel> model) {
    auto kind = select_runner_kind(model->container());
    if (!kind) return std::move(kind).error();
    // build can be called directly, so the kind is checked here rather than taken from
    // build_runner.
    if (kind.value() != RunnerKind::Enhancement) return unsupported("not an enhancement model");
    const zavmodel::ModelContainer& container = model->container();
    auto network = build_enhancement_network(container.network);
    if (!network) return std::move(network).error();
    // Arena sizes come from the container; an error from Arenas::create is returned as it is.
    auto arenas = nerva::Arenas::create(static_cast<std::size_t>(container.scratch_arena_size),
                                        static_cast<std::size_t>(container.stack_arena_size),
                                        static_cast<std::size_t>(container.heap_arena_size));
    if (!arenas) return std::move(arenas).error();
    // One-sided spectrum size: an fft_size of 960 gives 960 / 2 + 1 = 481 bins.
    const std::size_t bins = model->stft_config().fft_size / 2 + 1;
    // The networks read as many bins as their own fft_size gives; the window holds as many as the
    // model's framing gives. A file where the two differ would stop the program on its first hop.
    const auto* dfn = std::get_if<zavmodel::DfnNetwork>(&container.network);
    if (dfn != nullptr && dfn->config.fft_size / 2 + 1 != bins) {
        return unsupported("the Dfn fft_size does not match the model's framing");
    }
    const auto* fast = std::get_if<zavmodel::FastEnhancerNetwork>(&container.network);
    if (fast != nullptr && fast->config.fft_size / 2 + 1 != bins) {
        return unsupported("the FastEnhancer fft_size does not match the model's framing");
    }
    std::unique_ptr<EnhancementRunner> runner(
        new EnhancementRunner(std::move(model), std::move(network).value(), std::move(arenas).value(), bins));
    // Passthrough has no network and skips the dry run.
    if (runner->network_) {
        std::vector<std::complex<float>> spectrum(bins);
        // The dry run reads the freshly zeroed window and writes into a throwaway spectrum of bins
        // values, so no caller data is touched.
        const Status fits = check_arenas_fit(
            runner->arenas_, [&] { runner->network_->forward(runner->window_, runner->arenas_, spectrum); });
        if (!fits) return fits.error();
        // The dry pass may have advanced the network's recurrent state; resetting makes the first
        // real frame start from zeros.
        runner->network_->reset();
    }
    return runner;
}

EnhancementRunner::EnhancementRunner(Ref<SharedModel> model, std::unique_ptr<EnhancementNetwork> network,
                                     nerva::Arenas arenas, std::size_t bins)
    : model_(std::move(model)),
      network_(std::move(network)),
      arenas_(std::move(arenas)),
      window_(bins, network_ ? network_->frames() : 0) {}

std::optional<float> EnhancementRunner::process(std::span<std::complex<float>> spectrum) {
    // Passthrough returns with the spectrum untouched and no probability.
    if (!network_) return std::nullopt;
    // The hop must enter the window before forward, which reads its newest frame and then
    // overwrites spectrum in place.
    window_.push(spectrum);
    const std::optional<float> probability = network_->forward(window_, arenas_, spectrum);
    // A failed arena allocation stops the program here; the dry run in build is what rules this
    // out ahead of time.
    ZAV_CHECK(arenas_.ok(), "the network outgrew the arenas its dry run fitted in");
    return probability;
}

// Clears both the window and the network state, so the next frame sees zeros for all earlier hops.
void EnhancementRunner::reset() {
    window_.reset();
    if (network_) network_->reset();
}

bool EnhancementRunner::produces_speech_probability() const {
    return network_ && network_->produces_speech_probability();
}

Status check_arenas_fit(nerva::Arenas& arenas, const std::function<void()>& dry_run) {
    dry_run();
    if (arenas.ok()) return Ok{};
    Error error{ErrorKind::ModelTypeUnsupported,
                "the network does not fit the model's arenas: " + std::string(arenas.failure())};
    // The failure is cleared after its message is copied, so the same arenas can be used again by
    // the runner.
    arenas.clear_failure();
    return error;
}

Result<std::unique_ptr<Runner>> build_runner(Ref<SharedModel> model) {
    // Each runner's build repeats its own checks after this dispatch.
    auto kind = select_runner_kind(model->container());
    if (!kind) return std::move(kind).error();
    switch (kind.value()) {
        case RunnerKind::Enhancement: {
            auto runner = EnhancementRunner::build(std::move(model));
            if (!runner) return std::move(runner).error();
            return std::unique_ptr<Runner>(std::move(runner).value());
        }
        case RunnerKind::Vad: {
            auto runner = VadRunner::build(std::move(model));
            if (!runner) return std::move(runner).error();
            return std::unique_ptr<Runner>(std::move(runner).value());
        }
        case RunnerKind::TseEnhancement: {
            auto runner = TseEnhancementRunner::build(std::move(model));
            if (!runner) return std::move(runner).error();
            return std::unique_ptr<Runner>(std::move(runner).value());
        }
        case RunnerKind::Enrollment:
            // Enrollment is refused here because it needs all frames at once, not one per hop.
            return unsupported("enrollment models take all their frames at once: build an EnrollmentRunner");
        case RunnerKind::Analyzer:
            // Analyzer has no runner here and falls through to the refusal below.
            break;
    }
    return unsupported("this runner kind is not part of this build");
}

}  // namespace zav
