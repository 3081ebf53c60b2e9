/*
 * Runs a stack of up to kMaxGruLayers GRU layers over a 2-D [T, F] or 3-D sequence, time-major or
 * batch-first. `create` checks each layer's weights and biases against the configuration, and the
 * constructor packs them once at the resolved weight precision. `forward` prepares the state and
 * output, then runs each layer through one of two paths. The per-row path steps the packed layer
 * with each input and state row. The gemm path multiplies all batch rows at once with the unpacked
 * weights. Each intermediate layer's output sequence goes to a heap tensor that feeds the next
 * layer, and the state is updated in place and returned with the output.
 */
#include "libs/nerva/layers/gru.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "libs/base/check.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/layers/param_checks.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::layers::gru {
namespace {

// Every validation failure in `create` is reported with the Internal kind.
zav::Error fail(const char* message) {
    return zav::Error{zav::ErrorKind::Internal, message};
}

// Element distances between time steps, batch rows and features of a sequence tensor.
struct SequenceStrides {
    std::ptrdiff_t time;
    std::ptrdiff_t batch;
    std::ptrdiff_t feature;
};

// A 2-D sequence has only one batch row, so its batch stride is 0. A batch-first 3-D tensor keeps
// its time steps on axis 1.
SequenceStrides sequence_strides(const Tensor& t, bool batch_first) {
    if (t.ndim() == 2) return {t.stride(0), 0, t.stride(1)};
    if (batch_first) return {t.stride(1), t.stride(0), t.stride(2)};
    return {t.stride(0), t.stride(1), t.stride(2)};
}

float sigmoid(float v) {
    return 1.0f / (1.0f + std::exp(-v));
}

// Without a bias this gives 0, so the gate formulas need no branch.
float bias_at(const std::optional<Tensor>& bias, size_t i) {
    return bias ? vector_at(*bias, i) : 0.0f;
}

// A bias as contiguous values (empty without one).
std::vector<float> bias_values(const std::optional<Tensor>& bias) {
    std::vector<float> values;
    if (bias) {
        for (size_t i = 0; i < bias->numel(); ++i) values.push_back(vector_at(*bias, i));
    }
    return values;
}

}  // namespace

// Layer 0 reads `input_size` features, and every later layer reads the previous layer's
// `hidden_size` outputs. The matrices are checked with 3·hidden columns, one block each for the r,
// z and n gates; for hidden 20 that is 60 columns.
zav::Result<Gru> Gru::create(const GruConfig& config, GruParams params) {
    if (config.num_layers == 0 || config.num_layers > kMaxGruLayers)
        return fail("GRU supports 1 to 4 layers");
    const size_t h = config.hidden_size;
    for (size_t l = 0; l < config.num_layers; ++l) {
        if (!params.layers[l]) return fail("GruParams missing layer parameters");
        const GruLayerParams& p = *params.layers[l];
        if (config.bias && !p.bias_ih) {
            return fail("GRU layer was configured with bias but no input-hidden bias was provided");
        }
        if (config.bias && !p.bias_hh) {
            return fail("GRU layer was configured with bias but no hidden-hidden bias was provided");
        }
        const size_t in = l == 0 ? config.input_size : h;
        if (!is_matrix(p.weight_ih, in, 3 * h))
            return fail("GRU weight_ih must be an input x 3*hidden matrix");
        if (!is_matrix(p.weight_hh, h, 3 * h))
            return fail("GRU weight_hh must be a hidden x 3*hidden matrix");
        if ((p.bias_ih && !is_vector(*p.bias_ih, 3 * h)) || (p.bias_hh && !is_vector(*p.bias_hh, 3 * h))) {
            return fail("GRU biases must have 3*hidden values");
        }
    }
    return Gru(config, std::move(params), packed::resolve_weight_precision(config.precision));
}

// `params_` keeps the unpacked weights and biases, which the gemm path reads; the packed copies
// serve the per-row path.
Gru::Gru(const GruConfig& config, GruParams params, packed::WeightPrecision precision)
    : config_(config),
      params_(std::move(params)),
      precision_(precision),
      kernel_(packed::default_row_kernel(precision)) {
    for (size_t l = 0; l < config_.num_layers; ++l) {
        const GruLayerParams& p = *params_.layers[l];
        packed_[l].emplace(packed::PackedGruLayer::pack(const_matrix(p.weight_ih), const_matrix(p.weight_hh),
                                                        bias_values(p.bias_ih), bias_values(p.bias_hh),
                                                        precision_));
    }
}

GruOutput Gru::forward(const Tensor& input, std::optional<Tensor> state, Arenas& arenas) const {
    ZAV_CHECK(input.ndim() == 2 || input.ndim() == 3, "Input must have 2 or 3 dimensions");
    const size_t nd = input.ndim();
    ZAV_CHECK(input.dim(nd - 1) == config_.input_size, "GRU input size does not match its configuration");
    // Example: a time-major [5, 3, F] input gives batch 3 and steps 5; a 2-D [5, F] input gives
    // batch 1 and steps 5.
    const size_t batch = nd == 2 ? 1 : input.dim(config_.batch_first ? 0 : 1);
    const size_t steps = nd == 2 ? input.dim(0) : input.dim(config_.batch_first ? 1 : 0);
    const size_t h = config_.hidden_size;
    const size_t layers = config_.num_layers;

    if (!state) {
        state = arenas.scratch_zeros({layers, batch, h});
    } else {
        // Layer l's hidden rows start at l·batch·hidden floats in this tensor, so it must be
        // contiguous.
        ZAV_CHECK(state->is_contiguous() && state->numel() == layers * batch * h,
                  "GRU state must hold num_layers x batch x hidden values");
    }
    // The output has the input's shape with the feature axis replaced by `hidden_size`.
    std::array<size_t, 3> shape{};
    for (size_t k = 0; k < nd; ++k) shape[k] = input.dim(k);
    shape[nd - 1] = h;
    const Dims out_shape(std::span<const size_t>(shape.data(), nd));

    Tensor output = arenas.heap_tensor(out_shape);
    // A single batch row (the streaming case) and reduced-precision weights run one fused pass over the
    // packed weights per step; several float32 rows share each weight read through `gemm`.
    const bool by_rows = batch == 1 || precision_ != packed::WeightPrecision::Float32;
    // By rows: one step's input, state and new state (padded as the packed layers read them). Through
    // gemm: the gate pre-activations of one step. Reused by every step and layer.
    Tensor staging;
    Tensor gi;
    Tensor gh;
    if (by_rows) {
        size_t input_floats = 0;
        for (size_t l = 0; l < layers; ++l) input_floats = std::max(input_floats, packed_[l]->input_floats());
        // One buffer large enough for the widest layer input plus an old and a new state, shared
        // by every layer.
        staging = arenas.stack_tensor({input_floats + 2 * packed_[0]->state_floats()});
    } else {
        gi = arenas.stack_tensor({batch, 3 * h});
        gh = arenas.stack_tensor({batch, 3 * h});
    }
    const bool buffers_ok = by_rows ? staging.ok() : all_ok(gi, gh);
    // On failure the caller still gets a state tensor back, together with a failed output of the
    // right shape.
    if (!buffers_ok || !all_ok(input, *state, output)) return {Tensor::failed(out_shape), std::move(*state)};

    // The output sequence of layer l is the input of layer l + 1; only the last layer writes `output`.
    Tensor previous;
    const Tensor* layer_input = &input;
    for (size_t l = 0; l < layers; ++l) {
        ZAV_CHECK(params_.layers[l].has_value(), "Layer parameters should be present");
        Tensor next;
        const Tensor* layer_output = &output;
        // Every layer except the last writes to a fresh heap tensor, which the next layer reads
        // through `previous`.
        if (l + 1 < layers) {
            next = arenas.heap_tensor(out_shape);
            if (!next.ok()) return {Tensor::failed(out_shape), std::move(*state)};
            layer_output = &next;
        }
        // The layer's state slice is overwritten step by step, so after the loop `state` holds
        // each layer's final hidden rows.
        float* hidden = state->data() + l * batch * h;
        if (by_rows) {
            run_layer_rows(l, *layer_input, batch, steps, hidden, *layer_output, staging.data());
        } else {
            run_layer_gemm(*params_.layers[l], *layer_input, batch, steps, hidden, *layer_output, gi, gh);
        }
        previous = std::move(next);
        layer_input = &previous;
    }
    return {std::move(output), std::move(*state)};
}

// For each step and batch row, copies the input row and that row's state into `staging`, steps the
// packed layer, and writes the new state back to `hidden` and into the output sequence.
void Gru::run_layer_rows(size_t l, const Tensor& input, size_t batch, size_t steps, float* hidden,
                         const Tensor& output, float* staging) const {
    const size_t h = config_.hidden_size;
    const size_t in = l == 0 ? config_.input_size : h;
    const packed::PackedGruLayer& layer = *packed_[l];
    const SequenceStrides x = sequence_strides(input, config_.batch_first);
    const SequenceStrides y = sequence_strides(output, config_.batch_first);
    // staging: | input row, zero-padded | state, zero-padded | new state |
    const std::span<float> x_row(staging, layer.input_floats());
    const std::span<float> h_old(staging + layer.input_floats(), layer.state_floats());
    const std::span<float> h_new(h_old.data() + layer.state_floats(), layer.state_floats());
    // The padding past `in` and past `h` is never overwritten inside the loop, so it is zeroed
    // once here.
    std::fill(x_row.begin() + static_cast<std::ptrdiff_t>(in), x_row.end(), 0.0f);
    std::fill(h_old.begin() + static_cast<std::ptrdiff_t>(h), h_old.end(), 0.0f);
    for (size_t t = 0; t < steps; ++t) {
        for (size_t b = 0; b < batch; ++b) {
            const float* xs = input.data() + static_cast<std::ptrdiff_t>(t) * x.time +
                              static_cast<std::ptrdiff_t>(b) * x.batch;
            for (size_t i = 0; i < in; ++i) x_row[i] = xs[static_cast<std::ptrdiff_t>(i) * x.feature];
            float* hb = hidden + b * h;
            std::copy(hb, hb + h, h_old.begin());
            layer.step(x_row, h_old, h_new, kernel_);
            // Only the first h values of the padded new state are real hidden values.
            std::copy(h_new.begin(), h_new.begin() + static_cast<std::ptrdiff_t>(h), hb);
            float* yb = output.data() + static_cast<std::ptrdiff_t>(t) * y.time +
                        static_cast<std::ptrdiff_t>(b) * y.batch;
            for (size_t j = 0; j < h; ++j) yb[static_cast<std::ptrdiff_t>(j) * y.feature] = hb[j];
        }
    }
}

// For each step, builds batch x 3h matrices from the input rows times weight_ih and the previous
// hidden rows times weight_hh, then applies the gates and biases element by element. Both products
// are finished before `hidden` is updated, so every row's gates use the state from the previous
// step.
void Gru::run_layer_gemm(const GruLayerParams& layer, const Tensor& input, size_t batch, size_t steps,
                         float* hidden, const Tensor& output, const Tensor& gi, const Tensor& gh) const {
    const size_t h = config_.hidden_size;
    const size_t in = layer.weight_ih.slots()[2];
    const SequenceStrides x = sequence_strides(input, config_.batch_first);
    const SequenceStrides y = sequence_strides(output, config_.batch_first);
    const auto gate_row = static_cast<std::ptrdiff_t>(3 * h);
    const MutMatrix gi_m{gi.data(), batch, 3 * h, gate_row, 1};
    const MutMatrix gh_m{gh.data(), batch, 3 * h, gate_row, 1};
    for (size_t t = 0; t < steps; ++t) {
        const auto ts = static_cast<std::ptrdiff_t>(t);
        // Both products of a step first, then one element-wise pass over the three gates.
        gemm({input.data() + ts * x.time, batch, in, x.batch, x.feature}, const_matrix(layer.weight_ih),
             gi_m);
        gemm({hidden, batch, h, static_cast<std::ptrdiff_t>(h), 1}, const_matrix(layer.weight_hh), gh_m);
        for (size_t b = 0; b < batch; ++b) {
            const float* gir = gi.data() + b * 3 * h;
            const float* ghr = gh.data() + b * 3 * h;
            float* hb = hidden + b * h;
            float* yb = output.data() + ts * y.time + static_cast<std::ptrdiff_t>(b) * y.batch;
            for (size_t j = 0; j < h; ++j) {
                // The gates sit at [0, h) for r, [h, 2h) for z and [2h, 3h) for n in both
                // products.
                const float r =
                    sigmoid((gir[j] + bias_at(layer.bias_ih, j)) + (ghr[j] + bias_at(layer.bias_hh, j)));
                const float z = sigmoid((gir[h + j] + bias_at(layer.bias_ih, h + j)) +
                                        (ghr[h + j] + bias_at(layer.bias_hh, h + j)));
                // The reset gate scales only the hidden-side term, including its bias.
                const float n = std::tanh((gir[2 * h + j] + bias_at(layer.bias_ih, 2 * h + j)) +
                                          r * (ghr[2 * h + j] + bias_at(layer.bias_hh, 2 * h + j)));
                // When z is near 1 the old state is kept; when z is near 0 it is replaced by the
                // candidate n.
                hb[j] = z * hb[j] + (1.0f - z) * n;
                yb[static_cast<std::ptrdiff_t>(j) * y.feature] = hb[j];
            }
        }
    }
}

}  // namespace nerva::layers::gru
