/*
 * Python bindings for a voice activity detector: VadParameter, the class Vad wrapping one
 * sdk::Vad, and VadContext for reading its predictions. Each binding converts its arguments first,
 * then holds the instance's BorrowFlag, shared for context reads and exclusive for changes to the
 * Vad, while it touches the handle. Vad.process checks the array, then runs feed without the
 * interpreter lock. feed passes contiguous blocks straight to the detector and copies strided ones
 * into a buffer that initialize sizes ahead of time, so processing never allocates.
 */
#include "python/src/vad.h"

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "python/src/arguments.h"
#include "python/src/audio.h"
#include "python/src/borrow_flag.h"
#include "python/src/conversions.h"
#include "python/src/docs.h"
#include "python/src/errors.h"
#include "python/src/handle_calls.h"
#include "python/src/parameter_enum.h"
#include "sdk/vad.h"

namespace zav::python {

namespace py = pybind11;

namespace {

// An empty tag, so that VadParameter is a type of its own and to_parameter_id's isinstance check
// rejects members of other ParameterMember enums.
struct VadParameterTag {};
using VadParameter = ParameterMember<VadParameterTag>;

struct PyVad {
    // Takes ownership of a created detector; it stays uninitialised until initialize succeeds.
    explicit PyVad(sdk::Vad vad) : vad(std::move(vad)) {}
    // A final metrics export may wait on the network: the handle goes without the interpreter lock.
    ~PyVad() { destroy_released(vad); }

    void initialize(const ProcessorConfig& config) {
        // Cleared first: if vad.initialize or assign throws, feed returns
        // ZAV_STATUS_NOT_INITIALIZED rather than using a buffer sized for the previous
        // configuration.
        initialized = false;
        vad.initialize(config.sample_rate, config.block_size, config.variable_block_size);
        // For example, block_size 480 gives 480 floats. feed gathers strided blocks of up to that
        // length.
        gathered.assign(config.block_size, 0.0f);
        initialized = true;
    }

    sdk::Vad vad;
    // Read by feed on each block, and set only after both steps of initialize have succeeded.
    bool initialized = false;
    // Strided blocks are gathered here before the detector reads them: block_size floats once
    // initialized, so no processing call allocates.
    std::vector<float> gathered;
    // Held exclusively by initialize, process and get_context, so initialize cannot resize
    // gathered while feed reads it.
    BorrowFlag flag;
};

// Maps a VadParameter member to its numeric id. Any other value raises TypeError naming its type,
// for example "expected VadParameter, not int".
uint32_t to_parameter_id(py::handle value) {
    if (!py::isinstance<VadParameter>(value)) {
        PyErr_Format(PyExc_TypeError, "argument 'parameter': expected VadParameter, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return value.cast<const VadParameter&>().id;
}

// Shared by get_parameter and the deprecated parameter(). The id is checked before the flag is
// held.
float get_parameter(PyVadContext& self, py::handle parameter) {
    const uint32_t id = to_parameter_id(parameter);
    BorrowFlag::Shared hold(self.flag);
    return self.context.get_parameter(id);
}

// Runs the detector on `audio` (called without the interpreter lock); strided arrays are gathered first.
ZavStatus feed(PyVad& self, const py::array& audio) noexcept {
    const auto length = static_cast<std::size_t>(audio.shape(0));
    // A block of 0 or 1 samples counts as contiguous, since its stride is never used. Otherwise
    // the byte stride must equal one float.
    const bool unit_stride = length < 2 || audio.strides(0) == static_cast<py::ssize_t>(sizeof(float));
    if (!self.initialized) return ZAV_STATUS_NOT_INITIALIZED;
    if (unit_stride) return self.vad.process({static_cast<const float*>(audio.data()), length});
    // A block longer than the configured size is one the detector refuses unread.
    if (length > self.gathered.size()) return ZAV_STATUS_AUDIO_CONFIG_MISMATCH;
    // A view with an 8-byte stride, such as every second float of a buffer, is copied densely into
    // gathered and then read from there.
    copy_samples(audio, self.gathered.data());
    return self.vad.process({self.gathered.data(), length});
}

// Every method below reads or changes the shared detector through its context under a shared hold
// on the context's own flag.
void register_context(py::module_& m) {
    py::class_<PyVadContext>(
        m, "VadContext",
        "Thread-safe context for a Vad.\n\n"
        "Contexts created by the same Vad reference the same detector and can be used from any "
        "thread while audio is processed elsewhere.")
        .def(
            "is_speech_detected",
            [](PyVadContext& self) {
                BorrowFlag::Shared hold(self.flag);
                return self.context.is_speech_detected();
            },
            doc("is_speech_detected($self)",
                "Returns the post-processed speech decision; it lags the input by get_prediction_delay() "
                "samples."))
        .def(
            "raw_vad_probability",
            [](PyVadContext& self) {
                BorrowFlag::Shared hold(self.flag);
                return self.context.raw_vad_probability();
            },
            doc("raw_vad_probability($self)", "Returns the model's last raw speech probability."))
        .def(
            "set_parameter",
            [](PyVadContext& self, py::object parameter, py::object value) {
                // Both arguments are converted before the hold, so a wrong type or value raises
                // without touching the flag.
                const uint32_t id = to_parameter_id(parameter);
                const float converted = to_f32(value, "value");
                BorrowFlag::Shared hold(self.flag);
                self.context.set_parameter(id, converted);
            },
            py::arg("parameter"), py::arg("value"),
            doc("set_parameter($self, parameter, value)",
                "Sets a detector parameter. Raises ParameterOutOfRangeError for values outside its range."))
        .def("get_parameter", &get_parameter, py::arg("parameter"),
             doc("get_parameter($self, parameter)", "Returns the stored value of a detector parameter."))
        .def(
            "parameter",
            [](PyVadContext& self, py::object parameter) {
                // Emits the deprecation warning, then behaves exactly like get_parameter.
                warn_parameter_alias();
                return get_parameter(self, parameter);
            },
            py::arg("parameter"), doc("parameter($self, parameter)", "Deprecated alias of get_parameter()."))
        .def(
            "get_prediction_delay",
            [](PyVadContext& self) {
                BorrowFlag::Shared hold(self.flag);
                return self.context.prediction_delay();
            },
            doc("get_prediction_delay($self)",
                "Returns the delay in samples between the input and the published prediction."))
        .def(
            "reset",
            [](PyVadContext& self) {
                BorrowFlag::Shared hold(self.flag);
                self.context.reset();
            },
            doc("reset($self)",
                "Clears the detector's state and published predictions; it stays initialised."));
}

void register_vad_class(py::module_& m) {
    py::class_<PyVad>(
        m, "Vad",
        doc("Vad(model, config=None, otel_config=None)",
            "Voice activity detection on mono float32 blocks with a dedicated detection model."))
        .def(py::init([](py::handle model, py::handle config, py::handle otel_config) {
                 // create_from_model receives the factory that builds the detector from the model
                 // and the optional telemetry settings.
                 return create_from_model<PyVad>(model, config, otel_config,
                                                 [](const sdk::Model& source, const ZavOtelConfig* otel) {
                                                     return sdk::Vad::create(source, otel);
                                                 });
             }),
             py::arg("model"), py::arg("config") = py::none(), py::arg("otel_config") = py::none(),
             doc("__init__($self, model, config=None, otel_config=None)",
                 "Creates a detector for a voice-activity model, initialised with `config` when given."))
        .def(
            "initialize",
            [](PyVad& self, py::object config) {
                // Converted before the exclusive hold, so a bad config raises without taking the
                // flag.
                const ProcessorConfig& converted = to_config(config, "config");
                BorrowFlag::Exclusive hold(self.flag);
                self.initialize(converted);
            },
            py::arg("config"),
            doc("initialize($self, config)",
                "Applies an audio configuration. Allocates: do not call it from an audio thread. "
                "ProcessorConfig.optimal(model) gives the most frequent prediction updates."))
        .def(
            "process",
            [](PyVad& self, py::handle audio) {
                // The exclusive hold outlasts the released call, so initialize cannot change
                // gathered or the detector while feed runs.
                BorrowFlag::Exclusive hold(self.flag);
                LockedRef<py::array> checked(checked_audio(audio));
                // feed reads only the array's data, shape and strides, and reports failure through
                // the returned status.
                call_released([&]() noexcept { return feed(self, checked.get()); });
            },
            py::arg("audio"),
            doc("process($self, audio)",
                "Feeds one block of mono float32 audio to the detector; `audio` is only read."))
        .def(
            "get_context",
            [](PyVad& self) {
                BorrowFlag::Exclusive hold(self.flag);
                // Returned as a unique_ptr, so the new Python VadContext owns its sdk::VadContext.
                return std::make_unique<PyVadContext>(self.vad.context());
            },
            doc("get_context($self)", "Returns a new context for reading predictions from any thread."));
}

}  // namespace

void register_vad(py::module_& m) {
    // Ids 0 to 2 are the values that to_parameter_id passes to the detector's get_parameter and
    // set_parameter.
    register_parameter_enum<VadParameterTag>(
        m, "VadParameter", "Configurable parameters for voice activity detection.",
        {{"SpeechHoldDuration", 0}, {"Sensitivity", 1}, {"MinimumSpeechDuration", 2}});
    register_context(m);
    register_vad_class(m);
}

}  // namespace zav::python
