/*
 * Binds VadAsync, an AsyncHandle over an AsyncCore<sdk::Vad>, whose initialize_async and
 * get_context come from that template. process_async copies the block on the caller's thread, then
 * start_call queues the detector call on the instance's SerialQueue, so blocks reach the detector
 * in call order on the processing pool. The returned future receives None, or the exception that
 * the status maps to.
 */
#include "python/src/vad_async.h"

#include <pybind11/numpy.h>

#include <vector>

#include "python/src/async_handle.h"
#include "python/src/audio.h"
#include "python/src/docs.h"
#include "python/src/handle_calls.h"
#include "python/src/vad.h"
#include "sdk/vad.h"

namespace zav::python {

namespace py = pybind11;

namespace {

using PyVadAsync = AsyncHandle<AsyncCore<sdk::Vad>>;

// The block is copied before the awaitable exists; the detector only reads the copy.
py::object process_async(PyVadAsync& self, py::handle audio) {
    std::vector<float> samples;
    {
        // The shared hold covers only the check and the copy. The queued work later reads only its
        // own vector.
        BorrowFlag::Shared hold(self.flag);
        const py::array checked = checked_audio(audio);
        samples.resize(static_cast<std::size_t>(checked.shape(0)));
        // Once this returns, the caller may overwrite or free its array without affecting the
        // queued block.
        copy_samples(checked, samples.data());
    }
    return start_call(
        *self.queue,
        [state = self.core, samples = std::move(samples)]() noexcept {
            // initialized is read when the job runs, not when it is queued, so an initialize_async
            // issued earlier on the same instance has already taken effect.
            return state->initialized ? state->handle.process(samples) : ZAV_STATUS_NOT_INITIALIZED;
        },
        py::none());
}

}  // namespace

void register_vad_async(py::module_& m) {
    py::class_<PyVadAsync>(
        m, "VadAsync",
        doc("VadAsync(model, config=None, otel_config=None)",
            "Async voice activity detector.\n\n"
            "Processing runs on the background thread pool without blocking the event loop. Calls on one "
            "instance run one at a time, in the order they were made."))
        .def(py::init([](py::handle model, py::handle config, py::handle otel_config) {
                 return create_from_model<PyVadAsync>(
                     model, config, otel_config, [](const sdk::Model& source, const ZavOtelConfig* otel) {
                         return sdk::Vad::create(source, otel);
                     });
             }),
             py::arg("model"), py::arg("config") = py::none(), py::arg("otel_config") = py::none(),
             doc("__init__($self, model, config=None, otel_config=None)",
                 "Creates a detector for a voice-activity model. When `config` is given it is applied on "
                 "the processing threads before the constructor returns."))
        .def("initialize_async", &PyVadAsync::initialize_async, py::arg("config"),
             doc("initialize_async($self, config)",
                 "Returns an awaitable that applies an audio configuration on the processing threads."))
        .def("process_async", &process_async, py::arg("audio"),
             doc("process_async($self, audio)",
                 "Returns an awaitable that feeds one block of mono float32 audio to the detector. `audio` "
                 "is copied before this returns and never modified."))
        .def("get_context", &PyVadAsync::get_context<PyVadContext>,
             doc("get_context($self)",
                 "Waits until the calls made before have finished, then returns a new context for reading "
                 "predictions from any thread."));
}

}  // namespace zav::python
