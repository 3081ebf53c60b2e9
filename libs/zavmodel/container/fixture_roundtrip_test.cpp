// Decodes every model file written by the Python model writer and compares the decoded container,
// walked into JSON here, with the writer's sidecar describing what it wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "libs/zavmodel/container/model_container.h"
#include "libs/zavmodel/testing/container_builder.h"

namespace zav::zavmodel {

using nlohmann::json;

// ---- Test-side dumper: one overload per record, field names as the sidecars spell them. The overloads
// live in the records' namespace (static, not anonymous) so that the optional and array templates find
// the record overloads declared after them by argument-dependent lookup.

static json dump(uint64_t value) {
    // Unsigned integers become JSON numbers as they are, so expect_same compares them exactly
    // against the sidecar.
    return value;
}
static json dump(float value) {
    // Widening float to double is exact, so the JSON number holds the float's own value, and
    // expect_same compares it exactly unless the path ends in ".sum".
    return static_cast<double>(value);
}

// Durations appear as their two integer parts, never as a single converted number, so no rounding
// can enter the comparison.
static json dump(const Duration& d) {
    return json::object({{"secs", d.secs}, {"nanos", d.nanos}});
}

// Tensors are summarised rather than listed: shape data, the element count, the sum of all values
// and the first value. The sum is accumulated in long double and rounded to double once, which
// keeps summation drift far below the tolerance applied to ".sum" paths. For values {1.0, 2.5}
// this yields count 2, sum 3.5 and first 1.0.
static json dump(const Tensor& t) {
    long double sum = 0.0L;
    for (float v : t.values()) sum += v;
    json out = json::object();
    out["ndim"] = t.ndim;
    out["shape"] = t.shape;
    out["strides"] = t.strides;
    out["count"] = t.len;
    out["sum"] = static_cast<double>(sum);
    // An empty tensor has no first element, so it reports null here and a sum of 0.
    out["first"] = t.len > 0 ? json(static_cast<double>(t.values()[0])) : json(nullptr);
    return out;
}

// The name is chosen by the enumerator's integer value, so this array must follow the declaration
// order of Activation. For example, value 2 prints "GELU".
static json dump(Activation a) {
    static const char* const kNames[] = {"ReLU", "LeakyReLU", "GELU", "Sigmoid", "SiLU", "Tanh", "Linear"};
    return kNames[static_cast<int>(a)];
}
// Only two outcomes exist: every value other than PixelShuffle prints "TransposedConv".
static json dump(UpsampleConv u) {
    return u == UpsampleConv::PixelShuffle ? "PixelShuffle" : "TransposedConv";
}
// The value is ignored, so every window type prints "Hann".
static json dump(WindowType) {
    return "Hann";
}
// Every value other than Periodic prints "Symmetric".
static json dump(WindowSymmetry s) {
    return s == WindowSymmetry::Periodic ? "Periodic" : "Symmetric";
}

// An absent optional still emits its key, with a null value. expect_same requires identical key
// sets, so a sidecar must spell out null rather than omit the field.
template <class T>
static json dump(const std::optional<T>& value) {
    return value ? dump(*value) : json(nullptr);
}

// Every element of a fixed-size array is dumped, so the JSON array always has N entries, and
// expect_same checks that length before comparing elements.
template <class T, std::size_t N>
static json dump(const std::array<T, N>& values) {
    json out = json::array();
    for (const T& v : values) out.push_back(dump(v));
    return out;
}

// Both kernel extents are written raw, so their types decide how the JSON numbers look.
static json dump(const KernelPair& k) {
    return json::object({{"time", k.time}, {"freq", k.freq}});
}

// Shared by every parameter record whose only fields are weight and bias. Each field still goes
// through the dump overloads, so an optional bias would come out as null.
template <class WeightBias>
static json dump_weight_bias(const WeightBias& p) {
    return json::object({{"weight", dump(p.weight)}, {"bias", dump(p.bias)}});
}
static json dump(const Conv2dParams& p) {
    return dump_weight_bias(p);
}
static json dump(const Conv1dParams& p) {
    return dump_weight_bias(p);
}
static json dump(const LinearParams& p) {
    return dump_weight_bias(p);
}

// All four batch-norm tensors are summarised separately, so a swapped mean and variance shows up
// as a mismatch at its own path.
static json dump(const BatchNorm2dParams& p) {
    return json::object({{"weight", dump(p.weight)},
                         {"bias", dump(p.bias)},
                         {"running_mean", dump(p.running_mean)},
                         {"running_var", dump(p.running_var)}});
}

// Input-hidden and hidden-hidden weights and biases are kept apart, so a decoder that reads them
// in the wrong order fails at a named key.
static json dump(const GruLayerParams& p) {
    return json::object({{"weight_ih", dump(p.weight_ih)},
                         {"weight_hh", dump(p.weight_hh)},
                         {"bias_ih", dump(p.bias_ih)},
                         {"bias_hh", dump(p.bias_hh)}});
}

// The reserved field is written directly, not through dump, so the sidecar must carry its decoded
// value too. The layers field goes through dump, so its container type decides whether it appears
// as an array or as null.
static json dump(const GruParams& p) {
    return json::object({{"reserved", p.reserved}, {"layers", dump(p.layers)}});
}

// The pointwise and norm parts go through dump like conv, so any of them that is optional appears
// as null when absent.
static json dump(const Conv2dNormActParams& p) {
    return json::object({{"conv", dump(p.conv)}, {"pointwise", dump(p.pointwise)}, {"norm", dump(p.norm)}});
}

static json dump(const GroupedLinearParams& p) {
    return json::object({{"reserved", p.reserved}, {"groups", dump(p.groups)}});
}

// The three stages of the squeezed GRU are dumped in their own records, so their nested keys
// follow each record's overload.
static json dump(const SqueezedGruParams& p) {
    return json::object(
        {{"linear_in", dump(p.linear_in)}, {"gru", dump(p.gru)}, {"linear_out", dump(p.linear_out)}});
}

// Besides its parameter blocks, the decoder's reserved field is emitted raw, and extra_convs is
// dumped through the array or optional templates.
static json dump(const VadDecoderParams& p) {
    return json::object({{"conv0", dump(p.conv0)},
                         {"freq_linear", dump(p.freq_linear)},
                         {"output_linear", dump(p.output_linear)},
                         {"reserved", p.reserved},
                         {"extra_convs", dump(p.extra_convs)}});
}

static json dump(const FilmFusionParams& p) {
    return json::object({{"linear1", dump(p.linear1)}, {"linear2", dump(p.linear2)}});
}

// Scalar config fields are written raw, while the kernel goes through the KernelPair overload.
static json dump(const DeepFilterVadConfig& c) {
    return json::object({{"reserved", c.reserved},
                         {"channels", c.channels},
                         {"kernel", dump(c.kernel)},
                         {"extra_conv_count", c.extra_conv_count},
                         {"lookahead", c.lookahead}});
}

// hidden_dim goes through dump, so an optional value shows as null when the config leaves it out.
static json dump(const SpeakerFusionConfig& c) {
    return json::object({{"film_channels", c.film_channels},
                         {"embedding_dim", c.embedding_dim},
                         {"hidden_dim", dump(c.hidden_dim)}});
}

static json dump(const DfnEncoderParams& p) {
    return json::object({{"erb_conv0", dump(p.erb_conv0)},
                         {"erb_conv1", dump(p.erb_conv1)},
                         {"erb_conv2", dump(p.erb_conv2)},
                         {"erb_conv3", dump(p.erb_conv3)},
                         {"df_conv0", dump(p.df_conv0)},
                         {"df_conv1", dump(p.df_conv1)},
                         {"df_fc_emb", dump(p.df_fc_emb)},
                         {"emb_gru", dump(p.emb_gru)}});
}

static json dump(const ErbDecoderParams& p) {
    return json::object({{"emb_gru", dump(p.emb_gru)},
                         {"conv3p", dump(p.conv3p)},
                         {"convt3", dump(p.convt3)},
                         {"conv2p", dump(p.conv2p)},
                         {"convt2", dump(p.convt2)},
                         {"conv1p", dump(p.conv1p)},
                         {"convt1", dump(p.convt1)},
                         {"conv0p", dump(p.conv0p)},
                         {"conv0_out", dump(p.conv0_out)}});
}

static json dump(const DfDecoderParams& p) {
    return json::object(
        {{"df_gru", dump(p.df_gru)}, {"df_convp", dump(p.df_convp)}, {"df_out", dump(p.df_out)}});
}

// Config and parameters are flattened into one object tagged "variant". The test gathers that tag
// to prove every network kind was decoded, and enum, optional and array fields go through their
// overloads.
static json dump(const DfnNetwork& n) {
    const DeepFilterNetConfig& c = n.config;
    const DeepFilterNetParams& p = n.params;
    return json::object({{"variant", "Dfn"},
                         {"fft_size", c.fft_size},
                         {"hop_size", c.hop_size},
                         {"nb_erb", c.nb_erb},
                         {"nb_df", c.nb_df},
                         {"df_order", c.df_order},
                         {"df_lookahead", c.df_lookahead},
                         {"conv_lookahead", c.conv_lookahead},
                         {"conv_kernel_inp", dump(c.conv_kernel_inp)},
                         {"conv_kernel", dump(c.conv_kernel)},
                         {"conv_ch", c.conv_ch},
                         {"separable", c.separable},
                         {"upsample", dump(c.upsample)},
                         {"emb_hidden_dim", c.emb_hidden_dim},
                         {"enc_gru_layers", c.enc_gru_layers},
                         {"erb_dec_gru_layers", c.erb_dec_gru_layers},
                         {"df_gru_layers", c.df_gru_layers},
                         {"lin_groups", c.lin_groups},
                         {"mask_activation", dump(c.mask_activation)},
                         {"df_activation", dump(c.df_activation)},
                         {"vad", dump(c.vad)},
                         {"speaker_fusion", dump(c.speaker_fusion)},
                         {"erb_fb", dump(p.erb_fb)},
                         {"encoder", dump(p.encoder)},
                         {"erb_decoder", dump(p.erb_decoder)},
                         {"df_decoder", dump(p.df_decoder)},
                         {"vad_head", dump(p.vad_head)},
                         {"conditioner", dump(p.conditioner)},
                         {"erb_inv_fb", dump(p.erb_inv_fb)}});
}

// This key set is a strict subset of the Dfn one, with no upsample, activations, speaker fusion or
// decoder blocks. A sidecar that lists those keys for this variant fails the key-set check.
static json dump(const DfnVadNetwork& n) {
    const DfnVadConfig& c = n.config;
    const DfnVadParams& p = n.params;
    return json::object({{"variant", "DfnVad"},
                         {"fft_size", c.fft_size},
                         {"hop_size", c.hop_size},
                         {"nb_erb", c.nb_erb},
                         {"nb_df", c.nb_df},
                         {"df_order", c.df_order},
                         {"df_lookahead", c.df_lookahead},
                         {"conv_lookahead", c.conv_lookahead},
                         {"conv_kernel_inp", dump(c.conv_kernel_inp)},
                         {"conv_kernel", dump(c.conv_kernel)},
                         {"conv_ch", c.conv_ch},
                         {"separable", c.separable},
                         {"emb_hidden_dim", c.emb_hidden_dim},
                         {"enc_gru_layers", c.enc_gru_layers},
                         {"lin_groups", c.lin_groups},
                         {"vad", dump(c.vad)},
                         {"erb_fb", dump(p.erb_fb)},
                         {"encoder", dump(p.encoder)},
                         {"vad_head", dump(p.vad_head)}});
}

static json dump(const RnnFormerBlockParams& p) {
    return json::object({{"gru", dump(p.gru)},
                         {"gru_proj", dump(p.gru_proj)},
                         {"ffn_in", dump(p.ffn_in)},
                         {"ffn_out", dump(p.ffn_out)},
                         {"chan_proj", dump(p.chan_proj)}});
}

static json dump(const DecoderLayerParams& p) {
    return json::object({{"merge", dump(p.merge)}, {"conv", dump(p.conv)}});
}

// The encoder, rnn_former and decoder records have no overloads of their own, so their objects are
// built inline and nested under fixed keys, each with its reserved field written raw.
static json dump(const FastEnhancerNetwork& n) {
    const FastEnhancerConfig& c = n.config;
    const FastEnhancerParams& p = n.params;
    const json encoder = json::object({{"reserved", p.encoder.reserved},
                                       {"first_conv", dump(p.encoder.first_conv)},
                                       {"enc_layer", dump(p.encoder.enc_layer)}});
    const json rnn_former = json::object({{"freq_in", dump(p.rnn_former.freq_in)},
                                          {"freq_out", dump(p.rnn_former.freq_out)},
                                          {"conv_in", dump(p.rnn_former.conv_in)},
                                          {"conv_out", dump(p.rnn_former.conv_out)},
                                          {"reserved", p.rnn_former.reserved},
                                          {"blocks", dump(p.rnn_former.blocks)}});
    const json decoder = json::object({{"reserved", p.decoder.reserved},
                                       {"final_merge", dump(p.decoder.final_merge)},
                                       {"upsample", dump(p.decoder.upsample)},
                                       {"dec_layer", dump(p.decoder.dec_layer)}});
    return json::object({{"variant", "FastEnhancer"},
                         {"fft_size", c.fft_size},
                         {"channels", c.channels},
                         {"first_kernel_f", c.first_kernel_f},
                         {"freq_factor", c.freq_factor},
                         {"dec_kernel_f", c.dec_kernel_f},
                         {"dec_layers", c.dec_layers},
                         {"enc_kernel_f", c.enc_kernel_f},
                         {"lookahead", c.lookahead},
                         {"enc_layers", c.enc_layers},
                         {"lookahead_layers", c.lookahead_layers},
                         {"taps", c.taps},
                         {"rnn_blocks", c.rnn_blocks},
                         {"rnn_channels", c.rnn_channels},
                         {"rnn_freq", c.rnn_freq},
                         {"ffn_freq_hidden", c.ffn_freq_hidden},
                         {"activation", dump(c.activation)},
                         {"encoder", encoder},
                         {"rnn_former", rnn_former},
                         {"decoder", decoder}});
}

// The hidden dimensions, both activations and the temperature all go through dump, so optional or
// array types shape their JSON form.
static json dump(const AttentionPoolConfig& c) {
    return json::object({{"hidden_dims", dump(c.hidden_dims)},
                         {"hidden_activation", dump(c.hidden_activation)},
                         {"output_activation", dump(c.output_activation)},
                         {"temperature", dump(c.temperature)}});
}

// Layer-norm tensors, the score projection, the hidden layers and the output layer are dumped in
// that fixed key set, and reserved is written raw.
static json dump(const AttentionPoolParams& p) {
    return json::object({{"norm_weight", dump(p.norm_weight)},
                         {"norm_bias", dump(p.norm_bias)},
                         {"score", dump(p.score)},
                         {"reserved", p.reserved},
                         {"hidden", dump(p.hidden)},
                         {"output", dump(p.output)}});
}

static json dump(const CrnnConvBlockParams& p) {
    return json::object({{"conv", dump(p.conv)}, {"norm", dump(p.norm)}});
}

// Both heads carry a config and a parameter block, and each is dumped with the attention-pool
// overloads.
static json dump(const AudioInsightCrnnNetwork& n) {
    const AudioInsightCrnnConfig& c = n.config;
    const AudioInsightCrnnParams& p = n.params;
    return json::object({{"variant", "AudioInsightCrnn"},
                         {"segment_len", c.segment_len},
                         {"segment_hop", c.segment_hop},
                         {"conv_channels", c.conv_channels},
                         {"kernel", dump(c.kernel)},
                         {"pool_sizes", dump(c.pool_sizes)},
                         {"gru_layers", c.gru_layers},
                         {"gru_hidden", c.gru_hidden},
                         {"head1_outputs", c.head1_outputs},
                         {"head2_outputs", c.head2_outputs},
                         {"head1_config", dump(c.head1_config)},
                         {"head2_config", dump(c.head2_config)},
                         {"conv_blocks", dump(p.conv_blocks)},
                         {"gru", dump(p.gru)},
                         {"head1_params", dump(p.head1_params)},
                         {"head2_params", dump(p.head2_params)}});
}

// Each U-Net encoder stage pairs two convolutions with their norms, in the order conv1, norm1,
// conv2, norm2.
static json dump(const UnetEncoderStageParams& p) {
    return json::object({{"conv1", dump(p.conv1)},
                         {"norm1", dump(p.norm1)},
                         {"conv2", dump(p.conv2)},
                         {"norm2", dump(p.norm2)}});
}

// The encoder record is built inline, holding its reserved value and its stages, while the
// bottleneck and final linear layer go through their own overloads.
static json dump(const ObservabilityUnetNetwork& n) {
    const ObservabilityUnetConfig& c = n.config;
    const ObservabilityUnetParams& p = n.params;
    return json::object(
        {{"variant", "ObservabilityUnet"},
         {"fft_size", c.fft_size},
         {"reserved", c.reserved},
         {"base_channels", c.base_channels},
         {"kernel", dump(c.kernel)},
         {"stages", c.stages},
         {"head1_outputs", c.head1_outputs},
         {"head2_outputs", c.head2_outputs},
         {"head1_config", dump(c.head1_config)},
         {"head2_config", dump(c.head2_config)},
         {"encoder", json::object({{"reserved", p.encoder.reserved}, {"stages", dump(p.encoder.stages)}})},
         {"bottleneck", dump(p.bottleneck)},
         {"final_linear", dump(p.final_linear)},
         {"head1_params", dump(p.head1_params)},
         {"head2_params", dump(p.head2_params)}});
}

static json dump(const JasperConvBlockParams& p) {
    return json::object(
        {{"depthwise", dump(p.depthwise)}, {"pointwise", dump(p.pointwise)}, {"norm", dump(p.norm)}});
}

// The residual branch holds only a pointwise convolution and its norm.
static json dump(const JasperResidualParams& p) {
    return json::object({{"pointwise", dump(p.pointwise)}, {"norm", dump(p.norm)}});
}

// The squeeze-excitation linears and the residual go through dump, so they appear as null if they
// are optional and absent.
static json dump(const JasperBlockParams& p) {
    return json::object({{"reserved", p.reserved},
                         {"sub_blocks", dump(p.sub_blocks)},
                         {"se_linear1", dump(p.se_linear1)},
                         {"se_linear2", dump(p.se_linear2)},
                         {"residual", dump(p.residual)}});
}

// Only parameters are written for this network, with no config fields. The pool record is expanded
// inline into conv1, norm and conv2.
static json dump(const TitaNetNetwork& n) {
    const TitaNetParams& p = n.params;
    return json::object(
        {{"variant", "TitaNet"},
         {"mel_fb", dump(p.mel_fb)},
         {"encoder", json::object({{"reserved", p.encoder.reserved}, {"blocks", dump(p.encoder.blocks)}})},
         {"pool",
          json::object(
              {{"conv1", dump(p.pool.conv1)}, {"norm", dump(p.pool.norm)}, {"conv2", dump(p.pool.conv2)}})},
         {"final_norm", dump(p.final_norm)},
         {"final_conv", dump(p.final_conv)}});
}

// Passthrough carries no fields, so its sidecar must hold only the variant tag.
static json dump(const PassthroughNetwork&) {
    return json::object({{"variant", "Passthrough"}});
}

// Window type and symmetry are printed as names by the enum overloads, and the other STFT fields
// are written raw.
static json dump(const StftConfig& c) {
    return json::object({{"sample_rate", c.sample_rate},
                         {"fft_size", c.fft_size},
                         {"window_size", c.window_size},
                         {"window_type", dump(c.window_type)},
                         {"window_symmetry", dump(c.window_symmetry)},
                         {"hop_size", c.hop_size}});
}

// Each VAD setting is passed through dump, so optional settings may appear as null.
static json dump(const VadConfig& c) {
    return json::object({{"sensitivity", dump(c.sensitivity)},
                         {"minimum_speech_duration", dump(c.minimum_speech_duration)},
                         {"speech_hold_duration", dump(c.speech_hold_duration)}});
}

// All eight dynamic-OA settings are dumped, with optional fields shown as null when absent.
static json dump(const DynamicOaConfig& c) {
    return json::object({{"smoothing_time", dump(c.smoothing_time)},
                         {"min_speech_duration", dump(c.min_speech_duration)},
                         {"speech_hold_duration", dump(c.speech_hold_duration)},
                         {"vad_threshold_low_clip", dump(c.vad_threshold_low_clip)},
                         {"vad_threshold_max", dump(c.vad_threshold_max)},
                         {"max_dry_wet", dump(c.max_dry_wet)},
                         {"routing_vad_threshold", dump(c.routing_vad_threshold)},
                         {"routing_min_duration", dump(c.routing_min_duration)}});
}

static json dump(const StreamingConfig& c) {
    return json::object({{"reserved", c.reserved}});
}

// Metadata records carry a "variant" tag as well, and the test collects it into metadata_seen.
static json dump(const EnhancementMetadata& m) {
    return json::object({{"variant", "Enhancement"},
                         {"stft", dump(m.stft)},
                         {"lookahead_frames", m.lookahead_frames},
                         {"default_enhancement_level", dump(m.default_enhancement_level)},
                         {"enhancement_level_scale", dump(m.enhancement_level_scale)},
                         {"vad", dump(m.vad)},
                         {"dynamic_oa", dump(m.dynamic_oa)}});
}

// The key set differs from Enhancement only by the raw reserved field.
static json dump(const TseEnhancementMetadata& m) {
    return json::object({{"variant", "TseEnhancement"},
                         {"stft", dump(m.stft)},
                         {"lookahead_frames", m.lookahead_frames},
                         {"reserved", m.reserved},
                         {"default_enhancement_level", dump(m.default_enhancement_level)},
                         {"enhancement_level_scale", dump(m.enhancement_level_scale)},
                         {"vad", dump(m.vad)},
                         {"dynamic_oa", dump(m.dynamic_oa)}});
}

static json dump(const VadMetadata& m) {
    return json::object({{"variant", "Vad"},
                         {"stft", dump(m.stft)},
                         {"lookahead_frames", m.lookahead_frames},
                         {"vad", dump(m.vad)}});
}

// max_frames and min_frames are written raw, and risk_weights goes through the array or optional
// templates.
static json dump(const AnalysisMetadata& m) {
    return json::object({{"variant", "Analysis"},
                         {"stft", dump(m.stft)},
                         {"max_frames", m.max_frames},
                         {"min_frames", m.min_frames},
                         {"risk_weights", dump(m.risk_weights)},
                         {"streaming", dump(m.streaming)}});
}

// Like Passthrough, this metadata kind contributes only its variant tag.
static json dump(const Enhancement48kMetadata&) {
    return json::object({{"variant", "Enhancement48k"}});
}

static json dump(const EnrollmentMetadata& m) {
    return json::object({{"variant", "Enrollment"}, {"stft", dump(m.stft)}, {"reserved", m.reserved}});
}

// The root object. std::visit calls the generic lambda with the active alternative of each
// variant, and overload resolution picks the matching dump. Every alternative therefore needs an
// overload, or the file fails to compile.
static json dump(const ModelContainer& c) {
    return json::object({{"model_id", c.model_id},
                         {"scratch_arena_size", c.scratch_arena_size},
                         {"stack_arena_size", c.stack_arena_size},
                         {"heap_arena_size", c.heap_arena_size},
                         {"network", std::visit([](const auto& n) { return dump(n); }, c.network)},
                         {"metadata", std::visit([](const auto& m) { return dump(m); }, c.metadata)}});
}

namespace {

// ---- Comparison: exact everywhere except tensor sums, which the writer rounds once from an exact sum.

void expect_same(const json& expected, const json& actual, const std::string& path) {
    // Objects must have exactly the same key set before descending, so a missing or extra field is
    // reported at its parent path. An ASSERT inside this void helper only returns from the current
    // call, so sibling subtrees are still compared.
    if (expected.is_object()) {
        ASSERT_TRUE(actual.is_object()) << path;
        std::set<std::string> expected_keys;
        for (const auto& [key, value] : expected.items()) expected_keys.insert(key);
        std::set<std::string> actual_keys;
        for (const auto& [key, value] : actual.items()) actual_keys.insert(key);
        // Child paths are built as path plus "." plus the key. Because the root path is empty, a
        // tensor sum appears as ".network.encoder.erb_conv0.weight.sum".
        ASSERT_EQ(expected_keys, actual_keys) << path;
        for (const auto& [key, value] : expected.items())
            expect_same(value, actual.at(key), path + "." + key);
    } else if (expected.is_array()) {
        ASSERT_TRUE(actual.is_array()) << path;
        // Array lengths must match before any element is compared, which stops expected[i] and
        // actual[i] from reaching past a shorter array.
        ASSERT_EQ(expected.size(), actual.size()) << path;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expect_same(expected[i], actual[i], path + "[" + std::to_string(i) + "]");
        }
    } else if (path.ends_with(".sum")) {
        const double e = expected.get<double>();
        const double a = actual.get<double>();
        EXPECT_NEAR(a, e, 1e-6 * std::max(1.0, std::abs(e))) << path;
    } else {
        // All other leaves, including strings, nulls, booleans and integers, must be equal as JSON
        // values.
        EXPECT_EQ(expected, actual) << path;
    }
}

// Fixtures live in a "models" subdirectory of ZAV_TEST_DATA_DIR. When that variable is unset, the
// current working directory is used.
std::filesystem::path fixture_dir() {
    const char* root = std::getenv("ZAV_TEST_DATA_DIR");
    return std::filesystem::path(root ? root : ".") / "models";
}

// Reads the whole file in binary mode, then copies the bytes into a std::byte vector for the
// buffer the parser reads.
std::vector<std::byte> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* begin = reinterpret_cast<const std::byte*>(chars.data());
    return {begin, begin + chars.size()};
}

TEST(FixtureRoundTrip, EveryWrittenModelDecodesToWhatItsSidecarDescribes) {
    std::vector<std::filesystem::path> models;
    // Only files with the .zavmodel extension count as models. Their ".json" sidecars share the
    // directory and are skipped here.
    for (const auto& entry : std::filesystem::directory_iterator(fixture_dir())) {
        if (entry.path().extension() == ".zavmodel") models.push_back(entry.path());
    }
    // directory_iterator order is unspecified, so sorting gives a fixed failure order across runs.
    std::sort(models.begin(), models.end());
    // Without this check, an empty or wrong directory would pass with nothing tested. The variant
    // checks at the end would also fail, but less clearly.
    ASSERT_FALSE(models.empty()) << "no fixtures in " << fixture_dir();

    std::set<std::string> networks_seen;
    std::set<std::string> metadata_seen;
    for (const auto& model : models) {
        // Every failure inside the loop is labelled with the fixture's file name.
        SCOPED_TRACE(model.filename().string());
        const testing::AlignedBuffer buffer(read_file(model));
        const auto result = parse_model_container(buffer.span());
        // gtest builds the streamed message only when the assertion fails, so error() is read only
        // when the result holds an error. This ASSERT ends the whole test at the first undecodable
        // file.
        ASSERT_TRUE(result.ok()) << result.error().message;
        // The sidecar shares the model's stem with a .json extension. replace_extension modifies
        // its object, so it is applied to a copy of the path.
        std::ifstream sidecar(std::filesystem::path(model).replace_extension(".json"));
        ASSERT_TRUE(sidecar.good());
        // json::parse throws on malformed input, which gtest reports as a failure of this test.
        const json expected = json::parse(sidecar);
        const json actual = dump(result.value());
        // Starting with an empty path makes every reported path begin with "." followed by a
        // top-level key such as ".metadata".
        expect_same(expected, actual, "");
        // Variants are recorded after the comparison, so a fixture that decodes with a mismatched
        // field still counts its variant as seen.
        networks_seen.insert(actual["network"]["variant"].get<std::string>());
        metadata_seen.insert(actual["metadata"]["variant"].get<std::string>());
    }
    // The fixtures must exercise every variant, or a decoding path would go untested.
    EXPECT_EQ(networks_seen, (std::set<std::string>{"AudioInsightCrnn", "Passthrough", "Dfn", "DfnVad",
                                                    "FastEnhancer", "ObservabilityUnet", "TitaNet"}));
    // The set of metadata kinds must be covered in full by the fixtures, just as the network kinds
    // are above.
    EXPECT_EQ(metadata_seen, (std::set<std::string>{"Enhancement", "TseEnhancement", "Vad", "Analysis",
                                                    "Enhancement48k", "Enrollment"}));
}

}  // namespace
}  // namespace zav::zavmodel
