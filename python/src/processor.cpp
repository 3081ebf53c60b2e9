/*
 * Registers the enhancement side of the bindings: ProcessorContext, ProcessorConfig, the
 * ProcessorParameter enumeration and Processor. A Processor owns a core processor handle and an
 * initialized flag; initialize, process and get_context take its BorrowFlag exclusively. Context
 * methods take shared holds on the context's own flag, and ProcessorConfig.optimal takes a shared
 * hold on the model's flag. process copies the input into a new array, enhances that copy with the
 * interpreter lock released, and returns it. The deprecated VoiceGain parameter is intercepted
 * before the core is reached.
 */
#include "python/src/processor.h"

#include <memory>
#include <optional>
#include <string>

#include "python/src/arguments.h"
#include "python/src/attributes.h"
#include "python/src/audio.h"
#include "python/src/borrow_flag.h"
#include "python/src/conversions.h"
#include "python/src/docs.h"
#include "python/src/errors.h"
#include "python/src/handle_calls.h"
#include "python/src/model.h"
#include "python/src/parameter_enum.h"
#include "sdk/processor.h"

namespace zav::python {

namespace py = pybind11;

namespace {

// Tag type that makes ProcessorParameter a pybind11 class distinct from other ParameterMember
// enumerations.
struct ProcessorParameterTag {};
using ProcessorParameter = ParameterMember<ProcessorParameterTag>;
// The id of the deprecated VoiceGain member; get and set calls naming it are answered here and
// never reach the core context.
constexpr uint32_t kVoiceGainId = 2;

struct PyProcessor {
    explicit PyProcessor(sdk::Processor processor) : processor(std::move(processor)) {}
    // A final metrics export may wait on the network: the handle goes without the interpreter lock.
    ~PyProcessor() { destroy_released(processor); }

    void initialize(const ProcessorConfig& config) {
        processor.initialize(config.sample_rate, config.block_size, config.variable_block_size);
        initialized = true;
    }

    sdk::Processor processor;
    // Set after processor.initialize returns; if that call throws, it keeps its earlier value.
    // process reports ZAV_STATUS_NOT_INITIALIZED while it is false.
    bool initialized = false;
    BorrowFlag flag;
};

// Warns with stacklevel 1. When warnings are turned into errors, PyErr_WarnEx returns a negative
// value and the pending exception is propagated as a C++ throw.
void warn_voice_gain() {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, "ProcessorParameter.VoiceGain is deprecated and has no effect",
                     1) < 0) {
        throw py::error_already_set();
    }
}

// Only real ProcessorParameter members are accepted. A plain int raises TypeError, even though
// members compare equal to ints.
const ProcessorParameter& to_parameter(py::handle value) {
    if (!py::isinstance<ProcessorParameter>(value)) {
        PyErr_Format(PyExc_TypeError, "argument 'parameter': expected ProcessorParameter, not %s",
                     Py_TYPE(value.ptr())->tp_name);
        throw py::error_already_set();
    }
    return value.cast<const ProcessorParameter&>();
}

// The parameter is checked before the shared hold is taken. VoiceGain is answered with the fixed
// value 1.0 and a deprecation warning, without asking the core.
float get_parameter(PyProcessorContext& self, py::handle parameter) {
    const ProcessorParameter& member = to_parameter(parameter);
    BorrowFlag::Shared hold(self.flag);
    if (member.id == kVoiceGainId) {
        warn_voice_gain();
        return 1.0f;
    }
    return self.context.get_parameter(member.id);
}

void register_context(py::module_& m) {
    py::class_<PyProcessorContext>(m, "ProcessorContext",
                                   "Context for managing processor state and parameters.\n\n"
                                   "Created via Processor.get_context().")
        .def(
            "reset",
            [](PyProcessorContext& self) {
                BorrowFlag::Shared hold(self.flag);
                self.context.reset();
            },
            doc("reset($self)",
                "Clears all enhancement state and buffers at the start of the next processed block; the "
                "configuration stays. Real-time safe."))
        .def(
            "set_parameter",
            [](PyProcessorContext& self, py::object parameter, py::object value) {
                const ProcessorParameter& member = to_parameter(parameter);
                const float converted = to_f32(value, "value");
                BorrowFlag::Shared hold(self.flag);
                // Returning the void warning call ends the lambda early. A VoiceGain value is
                // still converted first, so a bad value raises, but it is then dropped.
                if (member.id == kVoiceGainId) return warn_voice_gain();
                self.context.set_parameter(member.id, converted);
            },
            py::arg("parameter"), py::arg("value"),
            doc("set_parameter($self, parameter, value)",
                "Sets a processor parameter. Raises ParameterOutOfRangeError for values outside its range."))
        .def("get_parameter", &get_parameter, py::arg("parameter"),
             doc("get_parameter($self, parameter)", "Returns the current value of a processor parameter."))
        .def(
            "parameter",
            [](PyProcessorContext& self, py::object parameter) {
                // Calls warn_parameter_alias and then get_parameter, so a VoiceGain call through
                // the alias also gets the VoiceGain deprecation warning.
                warn_parameter_alias();
                return get_parameter(self, parameter);
            },
            py::arg("parameter"), doc("parameter($self, parameter)", "Deprecated alias of get_parameter()."))
        .def(
            "get_audio_delay",
            [](PyProcessorContext& self) {
                BorrowFlag::Shared hold(self.flag);
                return self.context.audio_delay();
            },
            doc("get_audio_delay($self)",
                "Returns the delay in samples at the configured rate that process() adds, including extra "
                "buffering from a non-optimal block size."));
}

void register_config(py::module_& m) {
    py::class_<ProcessorConfig> cls(m, "ProcessorConfig",
                                    doc("ProcessorConfig(sample_rate, block_size, variable_block_size=False)",
                                        "Audio configuration passed to Processor.initialize(), "
                                        "Vad.initialize() and Collector.initialize().\n"
                                        "Start from ProcessorConfig.optimal() and adjust it to the stream."));
    // No range check is made here: a sample_rate of 5 is stored as given. Only the conversions to
    // 32-bit and 64-bit unsigned integers and to bool can fail.
    cls.def(py::init([](py::object sample_rate, py::object block_size, py::object variable_block_size) {
                return ProcessorConfig{to_u32(sample_rate, "sample_rate"), to_u64(block_size, "block_size"),
                                       to_bool(variable_block_size, "variable_block_size")};
            }),
            py::arg("sample_rate"), py::arg("block_size"), py::arg("variable_block_size") = false,
            doc("__init__($self, sample_rate, block_size, variable_block_size=False)",
                "Stores the three values; they are checked when the configuration is applied."));
    add_attribute(
        cls, "sample_rate", [](const ProcessorConfig& c) { return c.sample_rate; },
        [](ProcessorConfig& c, py::object v) { c.sample_rate = to_u32(v, "sample_rate"); },
        "Sample rate in Hz (8000 - 192000)");
    add_attribute(
        cls, "block_size", [](const ProcessorConfig& c) { return c.block_size; },
        [](ProcessorConfig& c, py::object v) { c.block_size = to_u64(v, "block_size"); },
        "Number of samples provided to each processing call.\n\n"
        "Note that using a non-optimal block size increases latency.");
    add_attribute(
        cls, "variable_block_size", [](const ProcessorConfig& c) { return c.variable_block_size; },
        [](ProcessorConfig& c, py::object v) { c.variable_block_size = to_bool(v, "variable_block_size"); },
        "Allows calls shorter than block_size at the cost of added latency.");
    cls.def("__repr__", [](const ProcessorConfig& c) {
        return "ProcessorConfig(sample_rate=" + std::to_string(c.sample_rate) +
               ", block_size=" + std::to_string(c.block_size) +
               ", variable_block_size=" + (c.variable_block_size ? "true" : "false") + ")";
    });
    cls.def_static(
        "optimal",
        [](py::object model, py::object sample_rate, py::object block_size, py::object variable_block_size) {
            // Every argument is converted before the shared hold on the model is taken.
            PyModel& source = to_model(model);
            std::optional<uint32_t> rate;
            if (!sample_rate.is_none()) rate = to_u32(sample_rate, "sample_rate");
            std::optional<uint64_t> block;
            if (!block_size.is_none()) block = to_u64(block_size, "block_size");
            const bool variable = to_bool(variable_block_size, "variable_block_size");
            BorrowFlag::Shared hold(source.flag);
            // A missing rate falls back to the model's optimal rate, and the block size is then
            // chosen for the rate actually used. With sample_rate=16000 and no block_size, the
            // model is asked for optimal_block_size(16000), not for the block size of its native
            // rate.
            const uint32_t chosen_rate = rate.value_or(source.model.optimal_sample_rate());
            const uint64_t chosen_block = block.value_or(source.model.optimal_block_size(chosen_rate));
            return ProcessorConfig{chosen_rate, chosen_block, variable};
        },
        py::arg("model"), py::arg("sample_rate") = py::none(), py::arg("block_size") = py::none(),
        py::arg("variable_block_size") = false,
        doc("optimal(model, sample_rate=None, block_size=None, variable_block_size=False)",
            "Returns the configuration that adds no buffering latency for `model`: its native rate (or "
            "`sample_rate`) and the optimal block size for that rate (or `block_size`)."));
}

void register_processor_class(py::module_& m) {
    py::class_<PyProcessor>(m, "Processor",
                            doc("Processor(model, config=None, otel_config=None)",
                                "Real-time speech enhancement of mono float32 blocks with a loaded model."))
        .def(py::init([](py::handle model, py::handle config, py::handle otel_config) {
                 // The factory lambda only chooses which core handle is built; ProcessorAsync
                 // passes the same lambda to create_from_model.
                 return create_from_model<PyProcessor>(
                     model, config, otel_config, [](const sdk::Model& source, const ZavOtelConfig* otel) {
                         return sdk::Processor::create(source, otel);
                     });
             }),
             py::arg("model"), py::arg("config") = py::none(), py::arg("otel_config") = py::none(),
             doc("__init__($self, model, config=None, otel_config=None)",
                 "Creates a processor for an enhancement model, initialised with `config` when given."))
        .def(
            "initialize",
            [](PyProcessor& self, py::object config) {
                // The config is converted before the exclusive hold is taken; process() and
                // get_context() take the same exclusive hold.
                const ProcessorConfig& converted = to_config(config, "config");
                BorrowFlag::Exclusive hold(self.flag);
                self.initialize(converted);
            },
            py::arg("config"),
            doc("initialize($self, config)",
                "Applies an audio configuration. Allocates: do not call it from an audio thread."))
        .def(
            "process",
            [](PyProcessor& self, py::handle audio) {
                BorrowFlag::Exclusive hold(self.flag);
                // The input is copied into a fresh array that is processed in place and then
                // returned, so the caller's array is never written. The copy is held in a
                // LockedRef while the lock is released and is taken out afterwards as the result.
                LockedRef<py::array_t<float>> buffer(copy_audio(audio));
                const std::span<float> samples(buffer.get().mutable_data(),
                                               static_cast<std::size_t>(buffer.get().size()));
                // Runs with the interpreter lock released and returns a status. An uninitialised
                // processor yields ZAV_STATUS_NOT_INITIALIZED without the core being called; the
                // exclusive hold keeps initialize() from changing the flag meanwhile.
                call_released([&]() noexcept {
                    return self.initialized ? self.processor.process(samples) : ZAV_STATUS_NOT_INITIALIZED;
                });
                return buffer.take();
            },
            py::arg("audio"),
            doc("process($self, audio)",
                "Enhances one block of mono float32 audio and returns it as a new array; `audio` is not "
                "modified. The interpreter lock is released while the block is processed."))
        .def(
            "get_context",
            [](PyProcessor& self) {
                BorrowFlag::Exclusive hold(self.flag);
                // The context gets its own BorrowFlag inside PyProcessorContext, so later context
                // calls do not take the processor's flag.
                return std::make_unique<PyProcessorContext>(self.processor.context());
            },
            doc("get_context($self)", "Returns a new context for changing parameters from any thread."));
}

}  // namespace

void register_processor(py::module_& m) {
    register_context(m);
    register_config(m);
    // Ids are the core's parameter ids: Bypass 0, EnhancementLevel 1, VoiceGain 2.
    register_parameter_enum<ProcessorParameterTag>(
        m, "ProcessorParameter", "Configurable parameters for audio enhancement.",
        {{"Bypass", 0}, {"EnhancementLevel", 1}, {"VoiceGain", kVoiceGainId}});
    register_processor_class(m);
}

}  // namespace zav::python
