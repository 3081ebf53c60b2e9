/*
 * Binds FileAnalyzer, which pairs a Python Model with a sdk::FileAnalyzer made from it and
 * analyses a whole in-memory buffer in one core call. analyze first checks and converts every
 * argument. It then holds this object exclusively and the model shared, so a concurrent call on
 * the same analyzer, or one that takes the model exclusively, raises RuntimeError instead of
 * racing. Only after that does it release the interpreter lock for the analysis, and it builds the
 * AnalysisResult objects once the lock is back.
 */
#include "python/src/file_analyzer.h"

#include <optional>
#include <span>
#include <vector>

#include "python/src/analyzer.h"
#include "python/src/arguments.h"
#include "python/src/audio.h"
#include "python/src/borrow_flag.h"
#include "python/src/conversions.h"
#include "python/src/docs.h"
#include "python/src/handle_calls.h"
#include "sdk/error.h"
#include "sdk/file_analyzer.h"

namespace zav::python {

namespace py = pybind11;

namespace {

struct PyFileAnalyzer {
    PyFileAnalyzer(py::object model, sdk::FileAnalyzer analyzer)
        : model(std::move(model)), analyzer(std::move(analyzer)) {}
    py::object model;  // the Model the pair was made from, kept for its optimal block sizes
    sdk::FileAnalyzer analyzer;
    // Guards this analyzer only; the model's own flag is taken separately in analyze.
    BorrowFlag flag;
};

py::list analyze(PyFileAnalyzer& self, py::handle audio, py::handle sample_rate, py::handle step_samples) {
    // LockedRef keeps the checked array alive across the released call, and leaves it untouched if
    // finalisation ends the thread there.
    LockedRef<py::array> checked(checked_audio(audio, "audio"));
    const uint32_t rate = to_u32(sample_rate, "sample_rate");
    std::optional<uint64_t> step;
    // An empty optional stands for None, which the docstring defines as one window length.
    if (!step_samples.is_none()) step = to_u64(step_samples, "step_samples");
    // Both holds are taken after all conversions and last until return, so they cover the released
    // call and the reading of results.
    BorrowFlag::Exclusive hold(self.flag);
    PyModel& model = self.model.cast<PyModel&>();
    BorrowFlag::Shared model_hold(model.flag);
    const py::array& samples = checked.get();
    const auto length = static_cast<std::size_t>(samples.shape(0));
    // With fewer than two samples the stride is irrelevant, so the data pointer is used directly.
    // Otherwise only a 4-byte stride counts as contiguous; for example, a[::2] has stride 8 and is
    // copied.
    const bool unit_stride = length < 2 || samples.strides(0) == static_cast<py::ssize_t>(sizeof(float));
    std::vector<ZavAnalysisResult> results;
    // The whole window loop runs without the interpreter lock; the first failing status ends it.
    call_released([&]() noexcept {
        try {
            // The copy is made inside the released region because copy_samples touches no Python
            // object.
            std::vector<float> contiguous;
            std::span<const float> view(static_cast<const float*>(samples.data()), length);
            if (!unit_stride) {
                contiguous.resize(length);
                copy_samples(samples, contiguous.data());
                view = contiguous;
            }
            results = self.analyzer.analyze(model.model, view, rate, step);
            return ZAV_STATUS_SUCCESS;
        } catch (const sdk::StatusError& error) {
            // call_released raises the mapped exception after taking the lock back, so results is
            // only read on success.
            return error.status();
        }
    });
    py::list out;
    for (const ZavAnalysisResult& result : results) out.append(make_analysis_result(result));
    return out;
}

}  // namespace

// The constructor holds the model shared while the core pair is created, and keeps the Model
// object itself alive for as long as the analyzer exists.
void register_file_analyzer(py::module_& m) {
    py::class_<PyFileAnalyzer>(
        m, "FileAnalyzer",
        doc("FileAnalyzer(model)",
            "Convenience wrapper around a Collector and Analyzer pair for non-real-time analysis of audio "
            "already loaded in memory. One instance can analyse buffers of different sample rates or step "
            "sizes."))
        .def(py::init([](py::object model) {
                 PyModel& source = to_model(model);
                 BorrowFlag::Shared hold(source.flag);
                 return std::make_unique<PyFileAnalyzer>(model, sdk::FileAnalyzer::create(source.model));
             }),
             py::arg("model"),
             doc("__init__($self, model)",
                 "Creates the analysis pair for an analysis model at once; the collector is configured by "
                 "analyze(). Raises ModelTypeUnsupportedError for other models."))
        .def("analyze", &analyze, py::arg("audio"), py::arg("sample_rate"),
             py::arg("step_samples") = py::none(),
             doc("analyze($self, audio, sample_rate, step_samples=None)",
                 "Scores mono float32 `audio` at `sample_rate` in windows of five seconds starting every "
                 "`step_samples` samples (one window length when None) and returns one AnalysisResult per "
                 "window. Audio no longer than one window gives one result, zero-padded to five seconds; "
                 "audio after the last whole window is not analysed. `audio` is only read."));
}

}  // namespace zav::python
