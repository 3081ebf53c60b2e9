#include "libs/model-runner/vad_runner.h"

#include <utility>
#include <variant>

#include "libs/base/check.h"

namespace zav {

namespace {

Error unsupported(const char* message) {
    return Error{ErrorKind::ModelTypeUnsupported, message};
}

std::size_t model_bins(const SharedModel& model) {
    return static_cast<std::size_t>(model.stft_config().fft_size / 2 + 1);
}

}  // namespace

Result<std::unique_ptr<VadRunner>> VadRunner::build(Ref<SharedModel> model) {
    auto kind = select_runner_kind(model->container());
    if (!kind) return std::move(kind).error();
    if (kind.value() != RunnerKind::Vad) return unsupported("not a voice-activity model");
    // The network reads as many bins as its own fft_size gives; the window holds as many as the model's
    // framing gives. A file where the two differ would stop the program on its first hop.
    const auto& record = std::get<zavmodel::DfnVadNetwork>(model->container().network);
    if (record.config.fft_size / 2 + 1 != model->stft_config().fft_size / 2 + 1) {
        return unsupported("the DfnVad fft_size does not match the model's framing");
    }
    auto network = build_vad_network(model->container().network);
    if (!network) return std::move(network).error();
    auto runner = build(std::move(model), std::move(network).value());
    if (!runner) return runner;
    VadRunner& r = *runner.value();
    const Status fits = check_arenas_fit(r.arenas_, [&] { r.network_->forward(r.window_, r.arenas_); });
    if (!fits) return fits.error();
    r.network_->reset();
    return runner;
}

Result<std::unique_ptr<VadRunner>> VadRunner::build(Ref<SharedModel> model,
                                                    std::unique_ptr<VadNetwork> network) {
    if (model->type() != ModelType::Vad) return unsupported("not a voice-activity model");
    if (!network || network->frames() == 0) {
        return unsupported("a voice-activity network must read at least one frame");
    }
    const zavmodel::ModelContainer& container = model->container();
    auto arenas = nerva::Arenas::create(static_cast<std::size_t>(container.scratch_arena_size),
                                        static_cast<std::size_t>(container.stack_arena_size),
                                        static_cast<std::size_t>(container.heap_arena_size));
    if (!arenas) return std::move(arenas).error();
    const std::size_t bins = model_bins(*model);
    return std::unique_ptr<VadRunner>(
        new VadRunner(std::move(model), std::move(network), std::move(arenas).value(), bins));
}

VadRunner::VadRunner(Ref<SharedModel> model, std::unique_ptr<VadNetwork> network, nerva::Arenas arenas,
                     std::size_t bins)
    : model_(std::move(model)),
      network_(std::move(network)),
      arenas_(std::move(arenas)),
      window_(bins, network_->frames()) {}

std::optional<float> VadRunner::process(std::span<std::complex<float>> spectrum) {
    window_.push(spectrum);
    const float probability = network_->forward(window_, arenas_);
    ZAV_CHECK(arenas_.ok(), "the network outgrew the arenas its dry run fitted in");
    return probability;
}

void VadRunner::reset() {
    window_.reset();
    network_->reset();
}

}  // namespace zav
