/*
 * Loads the STFT reference cases from the stft directory under $ZAV_TEST_DATA_DIR and builds a
 * deterministic test signal. load_stft_reference parses index.json and fills each case's model
 * settings and derived framing. It then uses those derived sizes to read each case's raw float
 * files, so every file length is checked against the index. read_floats insists on an exact byte
 * count, and read_complex pairs its floats into complex values. Every failed check goes through
 * fail, which prints one line to stderr and aborts, so a test never runs on partial data.
 */
#include "core/dsp/tests/reference_data.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace zav::dsp::test_data {

namespace {

// Never returns, so callers need no value after a failed check.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "stft reference data: %s\n", why.c_str());
    std::abort();
}

std::string data_dir() {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    if (root == nullptr) fail("ZAV_TEST_DATA_DIR is not set");
    // The trailing slash lets callers append file names directly.
    return std::string(root) + "/stft/";
}

// Raw little-endian float32 (the only byte order this x86-64 library builds for).
std::vector<float> read_floats(const std::string& path, std::size_t expected) {
    // Opening at the end makes tellg report the file size in bytes.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) fail("cannot open " + path);
    const auto bytes = static_cast<std::size_t>(file.tellg());
    // Both short and long files are refused; for 640 expected floats the file must hold exactly
    // 2560 bytes.
    if (bytes != expected * sizeof(float)) fail(path + " has an unexpected size");
    std::vector<float> values(expected);
    // Rewind after the size probe, otherwise the read would start at end of file.
    file.seekg(0);
    file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(bytes));
    return values;
}

std::vector<std::complex<float>> read_complex(const std::string& path, std::size_t expected) {
    // Real parts sit at even indices and imaginary parts at the following odd ones.
    const std::vector<float> interleaved = read_floats(path, 2 * expected);
    std::vector<std::complex<float>> values(expected);
    for (std::size_t i = 0; i < expected; ++i) values[i] = {interleaved[2 * i], interleaved[2 * i + 1]};
    return values;
}

}  // namespace

std::vector<float> test_signal(std::size_t samples, float frequency, std::uint32_t seed) {
    std::vector<float> x(samples);
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < samples; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every run for a
        // given seed.
        state = state * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 give a float in [0, 1) with no rounding; subtracting 0.5
        // centres it.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f - 0.5f;
        x[i] = 0.5f * std::sin(6.2831855f * frequency * static_cast<float>(i)) + 0.4f * noise;
    }
    return x;
}

std::vector<StftReferenceCase> load_stft_reference() {
    const std::string dir = data_dir();
    std::ifstream index_file(dir + "index.json");
    if (!index_file) fail("cannot open " + dir + "index.json");
    // Malformed JSON or a missing key throws from the JSON library rather than going through fail.
    const nlohmann::json index = nlohmann::json::parse(index_file);
    std::vector<StftReferenceCase> cases;
    for (const nlohmann::json& entry : index.at("cases")) {
        StftReferenceCase c;
        c.name = entry.at("name").get<std::string>();
        const nlohmann::json& model = entry.at("model");
        c.model = StftSettings{
            .sample_rate = model.at("sample_rate").get<std::uint32_t>(),
            .fft_size = model.at("fft_size").get<std::size_t>(),
            .window_size = model.at("window_size").get<std::size_t>(),
            .hop_size = model.at("hop_size").get<std::size_t>(),
            .window_symmetry = static_cast<WindowSymmetry>(model.at("window_symmetry").get<int>()),
        };
        c.caller_rate = entry.at("caller_rate").get<std::uint32_t>();
        c.hops = entry.at("hops").get<std::size_t>();
        const nlohmann::json& d = entry.at("derived");
        c.derived = VirtualFraming{
            .fft_size = d.at("fft_size").get<std::size_t>(),
            .hop_size = d.at("hop_size").get<std::size_t>(),
            .window_size = d.at("window_size").get<std::size_t>(),
            .freq_bins = d.at("freq_bins").get<std::size_t>(),
            .model_bins = d.at("model_bins").get<std::size_t>(),
            .shared_bins = d.at("shared_bins").get<std::size_t>(),
            .to_model_factor = d.at("to_model_factor").get<float>(),
            .from_model_factor = d.at("from_model_factor").get<float>(),
        };
        const nlohmann::json& files = entry.at("files");
        const auto path = [&](const char* key) { return dir + files.at(key).get<std::string>(); };
        // Windows are fft_size long, signals span hops × hop_size samples and spectra hops ×
        // model_bins values; for example, 4 hops of 160 give 640 input floats.
        const std::size_t n = c.derived.fft_size;
        const std::size_t samples = c.hops * c.derived.hop_size;
        const std::size_t bins = c.hops * c.derived.model_bins;
        c.input = read_floats(path("input"), samples);
        c.analysis_window = read_floats(path("analysis_window"), n);
        c.synthesis_window = read_floats(path("synthesis_window"), n);
        c.analysis = read_complex(path("analysis"), bins);
        c.synthesis_input = read_complex(path("synthesis_input"), bins);
        c.synthesis_output = read_floats(path("synthesis_output"), samples);
        cases.push_back(std::move(c));
    }
    if (cases.empty()) fail("index.json lists no cases");
    return cases;
}

}  // namespace zav::dsp::test_data
