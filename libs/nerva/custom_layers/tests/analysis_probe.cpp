// Test-only probe that runs an analysis model's runner over spectrogram snapshots from a file, so that a
// reference implementation in another language can check the analysis networks end to end.
//
//   zav_analysis_probe MODEL.zavmodel INPUT.f32 OUTPUT.f32 FRAMES [RESET_BEFORE ...]
//
// INPUT holds K snapshots of FRAMES frames of F = fft_size/2 + 1 complex bins (re, im; float32
// little-endian), oldest frame first. The runner analyses them in order, reset before every snapshot
// whose index is listed; for each OUTPUT receives the ten raw scores, or ten NaNs when the runner gave
// none. Exit codes: 0 done, 1 unreadable files or model, 2 usage, 3 the runner could not be built (its
// message on stderr).

#include <cmath>
#include <complex>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "libs/model-runner/analyzer_runner.h"
#include "libs/model-runner/model_storage.h"
#include "libs/nerva/custom_layers/tests/probe_files.h"

namespace {

constexpr int kIoError = 1;
constexpr int kUsage = 2;
constexpr int kBuildFailed = 3;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr << "usage: " << argv[0]
                  << " MODEL.zavmodel INPUT.f32 OUTPUT.f32 FRAMES [RESET_BEFORE ...]\n";
        return kUsage;
    }
    const std::size_t frames = std::strtoull(argv[4], nullptr, 10);
    std::set<std::size_t> resets;
    for (int i = 5; i < argc; ++i) resets.insert(std::strtoull(argv[i], nullptr, 10));

    auto model = zav::SharedModel::load_from_file(argv[1]);
    if (!model) {
        std::cerr << "cannot load " << argv[1] << ": " << model.error().message << "\n";
        return kIoError;
    }
    auto runner = zav::AnalyzerRunner::build(model.value());
    if (!runner) {
        std::cerr << runner.error().message << "\n";
        return kBuildFailed;
    }
    const std::size_t values = frames * runner.value()->bins();
    std::vector<float> input;
    if (!zav::testing::read_floats(argv[2], input) || values == 0 || input.size() % (2 * values) != 0) {
        std::cerr << "cannot read " << argv[2] << " as snapshots of " << values << " complex values\n";
        return kIoError;
    }
    std::vector<float> output;
    std::vector<std::complex<float>> snapshot(values);
    for (std::size_t k = 0; k < input.size() / (2 * values); ++k) {
        for (std::size_t i = 0; i < values; ++i) {
            snapshot[i] = {input[(k * values + i) * 2], input[(k * values + i) * 2 + 1]};
        }
        if (resets.count(k) != 0) runner.value()->reset();
        const auto scores = runner.value()->process(snapshot);
        for (std::size_t i = 0; i < zav::AnalysisRawScores{}.r.size(); ++i) {
            output.push_back(scores ? scores->r[i] : std::nanf(""));
        }
    }
    return zav::testing::write_floats(argv[3], output) ? 0 : kIoError;
}
