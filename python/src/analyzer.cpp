/*
 * Exposes the SDK's analyzer to Python as AnalysisResult, Collector and Analyzer.
 * analyzer_pair(model) creates the last two from one sdk::AnalyzerPair, so both refer to the same
 * buffered audio. Audio goes into Collector.buffer(), which checks the array and feeds it to the
 * SDK collector with the interpreter lock released. Analyzer.analyze_buffered() then runs the
 * model and wraps its seven scores in an AnalysisResult. Each wrapper's BorrowFlag is held
 * exclusively for every method call. buffer() yields ZAV_STATUS_NOT_INITIALIZED until initialize()
 * has run.
 */
#include "python/src/analyzer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "python/src/arguments.h"
#include "python/src/audio.h"
#include "python/src/borrow_flag.h"
#include "python/src/docs.h"
#include "python/src/errors.h"
#include "python/src/handle_calls.h"
#include "sdk/analyzer.h"

namespace zav::python {

namespace py = pybind11;

namespace {

// An immutable record; its fields are read through read-only properties.
struct PyAnalysisResult {
    ZavAnalysisResult scores;
};

struct PyCollector {
    explicit PyCollector(sdk::Collector collector) : collector(std::move(collector)) {}
    sdk::Collector collector;
    // Set by initialize(); until then feed() refuses audio, because `gathered` is still empty.
    bool initialized = false;
    std::vector<float> gathered;  // block_size floats once initialised: strided blocks are gathered here
    BorrowFlag flag;
};

struct PyAnalyzer {
    explicit PyAnalyzer(sdk::Analyzer analyzer) : analyzer(std::move(analyzer)) {}
    sdk::Analyzer analyzer;
    BorrowFlag flag;
};

struct Field {
    const char* name;
    // Pointer to member: r.scores.*member reads the field that `name` labels, so one loop defines
    // all the properties and the repr.
    float ZavAnalysisResult::*member;
    const char* doc;
};

// The attributes in the order of the record, of repr() and of the C structure.
const std::array<Field, 7> kFields = {{
    {"risk_score", &ZavAnalysisResult::risk_score,
     "Headline score: predicted likelihood of failure of downstream models (speech-to-text, voice activity "
     "detection, turn-taking, speech-to-speech). Lower is less problematic."},
    {"speaker_reverb", &ZavAnalysisResult::speaker_reverb,
     "Speaker distance and reverberance. Lower is less problematic."},
    {"speaker_loudness", &ZavAnalysisResult::speaker_loudness,
     "Speaker loudness (the only score for which lower does not mean less problematic)."},
    {"interfering_speech", &ZavAnalysisResult::interfering_speech,
     "Interference from additional speakers. Lower is less problematic."},
    {"noise", &ZavAnalysisResult::noise, "Ambient or environmental noise. Lower is less problematic."},
    {"codec_degradation", &ZavAnalysisResult::codec_degradation,
     "Artifacts of lossy speech codecs, such as a low bit rate or a narrowband codec. Lower is less "
     "problematic."},
    {"packet_loss", &ZavAnalysisResult::packet_loss,
     "Dropouts or discontinuities in the stream, such as packet loss, frame erasure, jitter or CPU "
     "overload. Lower is less problematic."},
}};

// Buffers `audio` (called without the interpreter lock); strided arrays are gathered first.
ZavStatus feed(PyCollector& self, const py::array& audio) noexcept {
    // shape(0) exists because checked_audio admits only one-dimensional arrays.
    const auto length = static_cast<std::size_t>(audio.shape(0));
    // An array of 0 or 1 samples counts as contiguous whatever its stride says; otherwise the byte
    // stride must equal sizeof(float).
    const bool unit_stride = length < 2 || audio.strides(0) == static_cast<py::ssize_t>(sizeof(float));
    if (!self.initialized) return ZAV_STATUS_NOT_INITIALIZED;
    if (unit_stride) return self.collector.buffer({static_cast<const float*>(audio.data()), length});
    // A block longer than the configured size is one the collector refuses unread.
    if (length > self.gathered.size()) return ZAV_STATUS_AUDIO_CONFIG_MISMATCH;
    copy_samples(audio, self.gathered.data());
    return self.collector.buffer({self.gathered.data(), length});
}

void register_result(py::module_& m) {
    py::class_<PyAnalysisResult> cls(
        m, "AnalysisResult",
        doc("AnalysisResult()",
            "Speech-quality scores of one analysis, each a 32-bit value between 0.0 and 1.0. Returned by "
            "Analyzer.analyze_buffered() and FileAnalyzer.analyze(); it cannot be created directly."));
    for (const Field& field : kFields) {
        const auto member = field.member;
        cls.def_property_readonly(
            field.name, [member](const PyAnalysisResult& r) { return static_cast<double>(r.scores.*member); },
            field.doc);
    }
    cls.def("__repr__", [](const PyAnalysisResult& r) {
        std::string text = "AnalysisResult(";
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            if (i > 0) text += ", ";
            // Keeps the repr short and round-trippable: 0.1f prints as 0.1, not
            // 0.10000000149011612.
            text += std::string(kFields[i].name) + "=" + shortest_f32(r.scores.*kFields[i].member);
        }
        return text + ")";
    });
}

void register_collector(py::module_& m) {
    py::class_<PyCollector>(
        m, "Collector",
        doc("Collector()",
            "Collector for audio analysis, placed in the audio thread: it buffers audio chunks for the "
            "analyzer. Created together with its Analyzer by analyzer_pair(model)."))
        .def(
            "initialize",
            [](PyCollector& self, py::object config) {
                // Converted before the flag is taken, so a TypeError for a wrong config leaves the
                // collector untouched.
                const ProcessorConfig& converted = to_config(config, "config");
                BorrowFlag::Exclusive hold(self.flag);
                self.collector.initialize(converted.sample_rate, converted.block_size,
                                          converted.variable_block_size);
                // Sized here, outside the audio thread, so that feed() never allocates when it
                // gathers a strided block.
                self.gathered.assign(converted.block_size, 0.0f);
                // Set only after the SDK's initialize and the resize returned; if either throws,
                // the mark keeps its previous value.
                self.initialized = true;
            },
            py::arg("config"),
            doc("initialize($self, config)",
                "Configures the stream (sample rate, block size, variable block size). Allocates: do not "
                "call "
                "it from an audio thread. Using the model's optimal rate and block size "
                "(ProcessorConfig.optimal(model)) avoids internal resampling and re-buffering."))
        .def(
            "buffer",
            [](PyCollector& self, py::handle buffer) {
                BorrowFlag::Exclusive hold(self.flag);
                LockedRef<py::array> checked(checked_audio(buffer, "buffer"));
                // feed only reads the array's shape, strides and data and calls the collector,
                // which lets it run without the interpreter lock; its status goes to
                // call_released.
                call_released([&]() noexcept { return feed(self, checked.get()); });
            },
            py::arg("buffer"),
            doc("buffer($self, buffer)",
                "Appends one block of mono float32 audio for the analyzer; `buffer` is only read. Real-time "
                "safe: it neither allocates nor waits for the analyzer."));
}

void register_analyzer_class(py::module_& m) {
    py::class_<PyAnalyzer>(
        m, "Analyzer",
        doc("Analyzer()",
            "Analyzer of the audio its Collector buffers. Run it in a non-audio thread: analysis models are "
            "expensive. Created together with its Collector by analyzer_pair(model)."))
        .def(
            "analyze_buffered",
            [](PyAnalyzer& self) {
                BorrowFlag::Exclusive hold(self.flag);
                // Value-initialised, so every score starts at 0.0 before the analyzer writes it.
                ZavAnalysisResult result{};
                call_released([&]() noexcept { return self.analyzer.analyze_buffered(result); });
                return make_analysis_result(result);
            },
            doc("analyze_buffered($self)",
                "Runs one forward pass of the analysis model over the fixed span of audio the model needs "
                "and "
                "returns an AnalysisResult; if the collector holds less, the missing tail is silence. Not "
                "real-time safe."))
        .def(
            "reset",
            [](PyAnalyzer& self) {
                BorrowFlag::Exclusive hold(self.flag);
                self.analyzer.reset();
            },
            doc("reset($self)",
                "Clears all internal state and buffered audio of the analyzer and its collector; the "
                "collector "
                "stays configured. Real-time safe."));
}

}  // namespace

std::string shortest_f32(float value) {
    // Any NaN prints as "nan" whatever its sign bit, because it is caught before to_chars, which
    // could print "-nan".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Fixed notation of the shortest round-trip digits: at most 39 integer and 45 fraction digits.
    std::array<char, 96> text{};
    const auto end =
        std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed).ptr;
    std::string out(text.data(), end);
    // Whole values print without a point ("1"), so ".0" is appended to read as a float: 1.0f gives
    // "1.0".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

py::object make_analysis_result(const ZavAnalysisResult& result) {
    // The scores are copied into the new Python object, so it does not depend on `result`
    // afterwards.
    return py::cast(PyAnalysisResult{result});
}

void register_analyzer(py::module_& m) {
    register_result(m);
    register_collector(m);
    register_analyzer_class(m);
    m.def(
        "analyzer_pair",
        [](py::object model) {
            PyModel& source = to_model(model);
            std::unique_ptr<sdk::AnalyzerPair> pair;
            {
                // A shared hold suffices because the model is only read while the pair is made,
                // and only inside this block.
                BorrowFlag::Shared hold(source.flag);
                pair = std::make_unique<sdk::AnalyzerPair>(sdk::AnalyzerPair::create(source.model));
            }
            // Both halves are moved out of the pair into new wrappers whose ownership passes to
            // Python; the emptied pair is freed when the function returns.
            return py::make_tuple(std::make_unique<PyCollector>(std::move(pair->collector)),
                                  std::make_unique<PyAnalyzer>(std::move(pair->analyzer)));
        },
        py::arg("model"),
        doc("analyzer_pair(model)",
            "Creates a Collector and an Analyzer for an analysis model; both refer to the same buffered "
            "audio. Raises ModelTypeUnsupportedError for other models."));
}

}  // namespace zav::python
