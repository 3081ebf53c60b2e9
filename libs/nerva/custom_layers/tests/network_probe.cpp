// Test-only probe that runs a model's runner over spectrum frames from a file, so that a reference
// implementation in another language can check the networks end to end.
//
//   zav_network_probe MODEL.zavmodel INPUT.f32 OUTPUT.f32 [EMBEDDING.f32]
//
// INPUT holds T frames of F = fft_size/2 + 1 complex bins (re, im; float32 little-endian). For every
// frame OUTPUT receives the F processed bins (re, im) and then the speech probability, NaN when the
// runner gave none. EMBEDDING (float32 values, shape [1, E]) is stored in a target-speaker runner
// before the first frame. An enrollment model takes all T frames in one call instead and OUTPUT receives
// the 192 embedding values. Exit codes: 0 done, 1 unreadable files or model, 2 usage, 3 the runner
// could not be built (its message on stderr), 4 the embedding was refused, 5 the enrollment runner
// refused the frames (its message on stderr).

#include <cmath>
#include <complex>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "libs/model-runner/enrollment_runner.h"
#include "libs/model-runner/model_storage.h"
#include "libs/model-runner/runner_factory.h"
#include "libs/model-runner/tse_enhancement_runner.h"
#include "libs/nerva/custom_layers/tests/probe_files.h"
#include "libs/nerva/tensor.h"

namespace {

using zav::testing::read_floats;
using zav::testing::write_floats;

constexpr int kIoError = 1;
constexpr int kUsage = 2;
constexpr int kBuildFailed = 3;
constexpr int kEmbeddingRefused = 4;
constexpr int kEnrollmentRefused = 5;

// All frames of `input` through one enrollment call; the embedding into `output_path`.
int run_enrollment(zav::Ref<zav::SharedModel> model, const std::vector<float>& input,
                   const char* output_path) {
    auto runner = zav::EnrollmentRunner::build(std::move(model));
    if (!runner) {
        std::cerr << runner.error().message << "\n";
        return kBuildFailed;
    }
    std::vector<std::complex<float>> spectrum(input.size() / 2);
    for (std::size_t i = 0; i < spectrum.size(); ++i) spectrum[i] = {input[2 * i], input[2 * i + 1]};
    std::vector<float> embedding(zav::EnrollmentRunner::kEmbeddingLength);
    const zav::Status done = runner.value()->process(spectrum, embedding);
    if (!done) {
        std::cerr << done.error().message << "\n";
        return kEnrollmentRefused;
    }
    return write_floats(output_path, embedding) ? 0 : kIoError;
}

int store_embedding(zav::StreamingRunner& runner, const char* path) {
    if (runner.kind() != zav::RunnerKind::TseEnhancement) {
        std::cerr << "an embedding is only taken by target-speaker models\n";
        return kUsage;
    }
    std::vector<float> values;
    if (!read_floats(path, values) || values.empty()) {
        std::cerr << "cannot read embedding " << path << "\n";
        return kIoError;
    }
    const nerva::Tensor embedding = nerva::Tensor::borrowed(values.data(), values.size(), {1, values.size()});
    const zav::SpeakerEmbeddingOutcome outcome =
        static_cast<zav::TseEnhancementRunner&>(runner).set_speaker_embedding(embedding);
    if (outcome.kind == zav::SpeakerEmbeddingOutcome::Kind::Stored) return 0;
    if (outcome.kind == zav::SpeakerEmbeddingOutcome::Kind::LengthMismatch) {
        std::cerr << "embedding length mismatch: expected " << outcome.expected << ", given " << outcome.given
                  << "\n";
    } else {
        std::cerr << "embedding not accepted\n";
    }
    return kEmbeddingRefused;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: " << argv[0] << " MODEL.zavmodel INPUT.f32 OUTPUT.f32 [EMBEDDING.f32]\n";
        return kUsage;
    }
    auto model = zav::SharedModel::load_from_file(argv[1]);
    if (!model) {
        std::cerr << "cannot load " << argv[1] << ": " << model.error().message << "\n";
        return kIoError;
    }
    const std::size_t bins = model.value()->stft_config().fft_size / 2 + 1;
    std::vector<float> input;
    if (!read_floats(argv[2], input) || input.size() % (2 * bins) != 0) {
        std::cerr << "cannot read " << argv[2] << " as frames of " << bins << " complex bins\n";
        return kIoError;
    }
    if (std::holds_alternative<zav::zavmodel::EnrollmentMetadata>(model.value()->container().metadata)) {
        return run_enrollment(std::move(model).value(), input, argv[3]);
    }
    auto runner = zav::build_streaming_runner(model.value());
    if (!runner) {
        std::cerr << runner.error().message << "\n";
        return kBuildFailed;
    }
    if (argc == 5) {
        if (const int status = store_embedding(*runner.value(), argv[4]); status != 0) return status;
    }

    const std::size_t frames = input.size() / (2 * bins);
    std::vector<float> output;
    output.reserve(frames * (2 * bins + 1));
    std::vector<std::complex<float>> spectrum(bins);
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t i = 0; i < bins; ++i)
            spectrum[i] = {input[(t * bins + i) * 2], input[(t * bins + i) * 2 + 1]};
        const std::optional<float> probability = runner.value()->process(spectrum);
        for (const std::complex<float>& bin : spectrum) {
            output.push_back(bin.real());
            output.push_back(bin.imag());
        }
        output.push_back(probability ? *probability : std::nanf(""));
    }
    return write_floats(argv[3], output) ? 0 : kIoError;
}
