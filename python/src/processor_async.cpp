/*
 * Binds ProcessorAsync, an AsyncHandle around a core processor whose calls run on a serial queue
 * instead of the calling thread. Construction, initialize_async and get_context come from the
 * shared AsyncHandle template. process_async copies the input under a shared hold, then hands
 * start_call a processing job together with that copy. start_call returns an asyncio future that
 * resolves to the copy once it has been enhanced.
 */
#include "python/src/processor_async.h"

#include <pybind11/numpy.h>

#include <span>

#include "python/src/async_handle.h"
#include "python/src/audio.h"
#include "python/src/docs.h"
#include "python/src/handle_calls.h"
#include "sdk/processor.h"

namespace zav::python {

namespace py = pybind11;

namespace {

using PyProcessorAsync = AsyncHandle<AsyncCore<sdk::Processor>>;

// Copies the block into the array that becomes the result: the pool enhances it in place.
py::object process_async(PyProcessorAsync& self, py::handle audio) {
    // The copy is made under a shared hold, which ends before the job is queued.
    py::array_t<float> buffer;
    {
        BorrowFlag::Shared hold(self.flag);
        buffer = copy_audio(audio);
    }
    // The span points into buffer's data. Moving buffer into start_call moves only the Python
    // reference, so the span still addresses the same samples, which the pending future keeps
    // alive until it takes the value.
    const std::span<float> samples(buffer.mutable_data(), static_cast<std::size_t>(buffer.size()));
    return start_call(
        *self.queue,
        [state = self.core, samples]() noexcept {
            return state->initialized ? state->handle.process(samples) : ZAV_STATUS_NOT_INITIALIZED;
        },
        std::move(buffer));
}

}  // namespace

void register_processor_async(py::module_& m) {
    py::class_<PyProcessorAsync>(
        m, "ProcessorAsync",
        doc("ProcessorAsync(model, config=None, otel_config=None)",
            "Async wrapper for Processor that offloads work to background threads.\n\n"
            "The number of processing threads is controlled by the ZAV_NUM_THREADS environment variable. "
            "Calls on one instance run one at a time, in the order they were made."))
        .def(py::init([](py::handle model, py::handle config, py::handle otel_config) {
                 return create_from_model<PyProcessorAsync>(
                     model, config, otel_config, [](const sdk::Model& source, const ZavOtelConfig* otel) {
                         return sdk::Processor::create(source, otel);
                     });
             }),
             py::arg("model"), py::arg("config") = py::none(), py::arg("otel_config") = py::none(),
             doc("__init__($self, model, config=None, otel_config=None)",
                 "Creates a processor for an enhancement model. When `config` is given it is applied on "
                 "the processing threads before the constructor returns."))
        .def("initialize_async", &PyProcessorAsync::initialize_async, py::arg("config"),
             doc("initialize_async($self, config)",
                 "Returns an awaitable that applies an audio configuration on the processing threads."))
        .def("process_async", &process_async, py::arg("audio"),
             doc("process_async($self, audio)",
                 "Returns an awaitable of the enhanced block as a new float32 array. `audio` is copied "
                 "before this returns, so it may be changed or reused at once."))
        .def("get_context", &PyProcessorAsync::get_context<PyProcessorContext>,
             doc("get_context($self)",
                 "Waits until the calls made before have finished, then returns a new context for changing "
                 "parameters from any thread."));
}

}  // namespace zav::python
