/*
 * Builds in-memory model records with random weights, shaped the way each layer expects.
 * `RecordStore` holds every float buffer in a deque, so a record's data pointer stays valid while
 * later buffers are added. The higher builders stack on the lower ones: conv_norm_act and
 * pixel_shuffle on conv2d and batch_norm, squeezed_gru on grouped_linear and gru. The network
 * builders (random_dfn_params, random_dfn_vad, random_fast_enhancer_params, random_titanet_params)
 * call these in a fixed order. The store's one seeded generator advances with every random draw,
 * so the weights depend on both the seed and the order of calls.
 */
#include "libs/nerva/custom_layers/testing/random_records.h"

#include <cmath>
#include <numeric>
#include <utility>

namespace nerva::custom_layers::testing {

namespace zm = zav::zavmodel;

// Shape dims go in the last slots and the leading slots stay 1. Strides are row-major, built from
// the last slot backwards. For example, shape {3,4} gets strides 4 and 1 on its two slots, and 12
// on every leading slot.
zm::Tensor RecordStore::keep(std::initializer_list<size_t> shape, std::vector<float> values) {
    const std::vector<float>& stored = buffers_.emplace_back(std::move(values));
    zm::Tensor t;
    t.data = stored.data();
    t.len = stored.size();
    t.ndim = shape.size();
    t.shape = {1, 1, 1, 1};
    size_t slot = zm::Tensor::kSlots - shape.size();
    for (size_t size : shape) t.shape[slot++] = size;
    uint64_t stride = 1;
    // Counts s down from kSlots−1 to 0; the post-decrement keeps the unsigned loop from wrapping.
    for (size_t s = zm::Tensor::kSlots; s-- > 0;) {
        t.strides[s] = stride;
        stride *= t.shape[s];
    }
    return t;
}

zm::Tensor RecordStore::random(std::initializer_list<size_t> shape, float scale) {
    std::normal_distribution<float> normal(0.0f, scale);
    // Element count is the product of the shape: 1 for an empty shape, 0 if any dimension is 0.
    std::vector<float> v(std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>()));
    for (float& x : v) x = normal(rng_);
    return keep(shape, std::move(v));
}

zm::Tensor RecordStore::uniform(std::initializer_list<size_t> shape, float low, float high) {
    std::uniform_real_distribution<float> dist(low, high);
    std::vector<float> v(std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>()));
    for (float& x : v) x = dist(rng_);
    return keep(shape, std::move(v));
}

zm::Tensor RecordStore::values(std::initializer_list<size_t> shape, std::vector<float> values) {
    return keep(shape, std::move(values));
}

zm::Tensor RecordStore::zeros(std::initializer_list<size_t> shape) {
    return keep(shape, std::vector<float>(
                           std::accumulate(shape.begin(), shape.end(), size_t{1}, std::multiplies<>())));
}

zm::LinearParams RecordStore::linear(size_t in, size_t out) {
    // The weight is laid out input × output. The bias follows the store's `bias` flag, not an
    // argument.
    zm::LinearParams p{random({in, out}), std::nullopt};
    if (bias) p.bias = random({out});
    return p;
}

zm::Conv2dParams RecordStore::conv2d(size_t out_ch, size_t in_ch, size_t kt, size_t kf, size_t groups,
                                     bool with_bias) {
    // Each output channel sees in_ch/groups inputs. For example, out 4, in 4, groups 4 gives a
    // 4×1×kt×kf weight.
    zm::Conv2dParams p{random({out_ch, in_ch / groups, kt, kf}), std::nullopt};
    if (with_bias) p.bias = random({out_ch});
    return p;
}

zm::BatchNorm2dParams RecordStore::batch_norm(size_t channels) {
    // Fields are weight, bias, running mean, running variance. Uniform ranges keep the scale near
    // 1 and the variance positive and away from zero.
    zm::BatchNorm2dParams p{uniform({channels}, 0.8f, 1.2f), random({channels}), random({channels}),
                            uniform({channels}, 0.5f, 1.5f)};
    return p;
}

zm::GruParams RecordStore::gru(size_t in, size_t hidden, size_t layers) {
    zm::GruParams p;
    for (size_t l = 0; l < layers; ++l) {
        // Only the first layer reads `in` features; deeper layers read the previous layer's hidden
        // output. The 3·hidden columns hold the three GRU gates.
        p.layers[l] =
            zm::GruLayerParams{random({l == 0 ? in : hidden, 3 * hidden}), random({hidden, 3 * hidden}),
                               random({3 * hidden}), random({3 * hidden})};
    }
    return p;
}

zm::GroupedLinearParams RecordStore::grouped_linear(size_t in, size_t out, size_t groups) {
    zm::GroupedLinearParams p;
    // Splits both widths evenly. For example, in 16, out 8, groups 2 gives two 8→4 linears.
    for (size_t g = 0; g < groups; ++g) p.groups[g] = linear(in / groups, out / groups);
    return p;
}

zm::SqueezedGruParams RecordStore::squeezed_gru(size_t in, size_t hidden, size_t layers, size_t groups,
                                                std::optional<size_t> out) {
    // A grouped linear maps the input into the hidden width, then the GRU stack runs, and an
    // output grouped linear follows only when `out` is given.
    zm::SqueezedGruParams p{grouped_linear(in, hidden, groups), gru(hidden, hidden, layers), std::nullopt};
    if (out) p.linear_out = grouped_linear(hidden, *out, groups);
    return p;
}

zm::Conv2dNormActParams RecordStore::conv_norm_act(size_t in_ch, size_t out_ch, size_t kt, size_t kf,
                                                   bool separable) {
    // With separable set, in 1, out 4 gives groups 1, a plain conv. In 4, out 4 gives groups 4:
    // one input channel per output channel.
    const size_t groups = separable ? std::gcd(in_ch, out_ch) : 1;
    zm::Conv2dNormActParams p{conv2d(out_ch, in_ch, kt, kf, groups, bias), std::nullopt, batch_norm(out_ch)};
    // A grouped convolution gets a 4→4-style pointwise mixing stage, without bias, unless its
    // kernel is already 1×1.
    if (groups > 1 && !(kt == 1 && kf == 1)) p.pointwise = conv2d(out_ch, out_ch, 1, 1, 1, false);
    return p;
}

zm::Conv2dNormActParams RecordStore::pixel_shuffle(size_t in_ch, size_t out_ch, size_t factor, size_t kt,
                                                   size_t kf, bool separable) {
    const size_t wide = out_ch * factor;
    const size_t groups = separable ? std::gcd(in_ch, out_ch) : 1;
    // Grouped case: the grouped conv keeps out_ch channels and the pointwise stage widens to
    // out_ch·factor. For example, 4 channels with factor 2 give conv 4→4, pointwise 4→8, norm over
    // 8.
    if (groups > 1 && !(kt == 1 && kf == 1)) {
        return {conv2d(out_ch, in_ch, kt, kf, groups, bias), conv2d(wide, out_ch, 1, 1, 1, false),
                batch_norm(wide)};
    }
    // Ungrouped case: one convolution produces all out_ch·factor channels directly, with no
    // pointwise stage.
    return {conv2d(wide, in_ch, kt, kf, 1, bias), std::nullopt, batch_norm(wide)};
}

zm::DeepFilterNetConfig small_dfn_config() {
    zm::DeepFilterNetConfig c;
    c.fft_size = 32;
    c.hop_size = 16;
    c.nb_erb = 8;
    c.nb_df = 4;
    c.df_order = 5;
    c.df_lookahead = 2;
    c.conv_lookahead = 2;
    c.conv_kernel_inp = {3, 3};
    c.conv_kernel = {1, 3};
    c.conv_ch = 4;
    // With conv_ch 4 and separable, the c→c blocks group by 4 with pointwise stages. The 1-channel
    // input conv stays ungrouped (gcd 1). The 2-channel one groups by 2.
    c.separable = true;
    c.emb_hidden_dim = 8;
    c.enc_gru_layers = 1;
    c.erb_dec_gru_layers = 2;
    c.df_gru_layers = 1;
    c.lin_groups = 2;
    return c;
}

zm::DeepFilterNetConfig dfn48k_config() {
    // Fields not set below are inherited from the small configuration, such as df_order 5, the
    // kernels, separable, and one encoder GRU layer.
    zm::DeepFilterNetConfig c = small_dfn_config();
    c.fft_size = 960;
    c.hop_size = 480;
    c.nb_erb = 32;
    c.nb_df = 96;
    c.conv_ch = 64;
    c.emb_hidden_dim = 256;
    c.erb_dec_gru_layers = 2;
    c.df_gru_layers = 2;
    c.lin_groups = 8;
    c.vad = zm::DeepFilterVadConfig{
        .reserved = 0, .channels = 8, .kernel = {1, 3}, .extra_conv_count = 1, .lookahead = 0};
    return c;
}

zm::DeepFilterNetConfig dfn16k_config() {
    zm::DeepFilterNetConfig c = dfn48k_config();
    // Only the transform sizes change, giving 320/2+1 = 161 bins.
    c.fft_size = 320;
    c.hop_size = 160;
    return c;
}

zm::DeepFilterVadConfig small_vad_config() {
    return {.reserved = 0, .channels = 2, .kernel = {1, 3}, .extra_conv_count = 1, .lookahead = 0};
}

void band_filterbanks(RecordStore& store, size_t bins, size_t bands, zm::Tensor& forward,
                      zm::Tensor& inverse) {
    std::vector<float> fwd(bins * bands, 0.0f);
    std::vector<float> inv(bands * bins, 0.0f);
    // Consecutive runs of bins, the first bins % bands runs one bin longer.
    size_t start = 0;
    for (size_t band = 0; band < bands; ++band) {
        // For 17 bins and 8 bands, 17/8 = 2 and 17%8 = 1, so band 0 spans 3 bins and bands 1–7
        // span 2 each, which adds up to 17.
        const size_t count = bins / bands + (band < bins % bands ? 1 : 0);
        for (size_t f = start; f < start + count; ++f) {
            // Forward is row-major bins × bands; 1/count makes each band column average its bins.
            // Inverse copies a band's value back onto every bin of that band.
            fwd[f * bands + band] = 1.0f / static_cast<float>(count);
            inv[band * bins + f] = 1.0f;
        }
        start += count;
    }
    forward = store.values({bins, bands}, std::move(fwd));
    inverse = store.values({bands, bins}, std::move(inv));
}

namespace {

// The first four blocks start from one input channel and the fifth from two. With the small config
// (c 4, df 4, erb 8, groups 2), the grouped linear maps 8→8 and the squeezed GRU reads 2·4·8/4 =
// 16 features.
zm::DfnEncoderParams random_encoder(RecordStore& s, size_t c, size_t erb, size_t df, size_t groups,
                                    size_t hidden, size_t gru_layers, const zm::KernelPair& kin,
                                    const zm::KernelPair& k, bool separable) {
    return {s.conv_norm_act(1, c, kin.time, kin.freq, separable),
            s.conv_norm_act(c, c, k.time, k.freq, separable),
            s.conv_norm_act(c, c, k.time, k.freq, separable),
            s.conv_norm_act(c, c, k.time, k.freq, separable),
            s.conv_norm_act(2, c, kin.time, kin.freq, separable),
            s.conv_norm_act(c, c, k.time, k.freq, separable),
            s.grouped_linear(c * df / 2, c * erb / 4, groups),
            s.squeezed_gru(2 * c * erb / 4, hidden, gru_layers, groups, std::nullopt)};
}

zm::VadDecoderParams random_vad_head(RecordStore& s, const zm::DeepFilterVadConfig& vad, size_t hidden) {
    // Conv from 1 to vad.channels channels, then two single-output linears, one over the hidden
    // width and one over the VAD channels. Extra convolution slots beyond extra_conv_count stay
    // empty.
    zm::VadDecoderParams p{s.conv_norm_act(1, vad.channels, vad.kernel.time, vad.kernel.freq, false),
                           s.linear(hidden, 1),
                           s.linear(vad.channels, 1),
                           0,
                           {}};
    for (size_t i = 0; i < vad.extra_conv_count; ++i) {
        p.extra_convs[i] =
            s.conv_norm_act(vad.channels, vad.channels, vad.kernel.time, vad.kernel.freq, false);
    }
    return p;
}

}  // namespace

zm::DeepFilterNetParams random_dfn_params(RecordStore& s, const zm::DeepFilterNetConfig& config) {
    const size_t c = config.conv_ch;
    const size_t erb = config.nb_erb;
    const size_t df = config.nb_df;
    const size_t order = config.df_order;
    const size_t groups = config.lin_groups;
    const size_t hidden = config.emb_hidden_dim;
    const bool sep = config.separable;
    const zm::KernelPair& k = config.conv_kernel;
    zm::DeepFilterNetParams p;
    // The filterbanks cover fft_size/2+1 bins, e.g. 32 → 17 for the small config.
    band_filterbanks(s, config.fft_size / 2 + 1, erb, p.erb_fb, p.erb_inv_fb);
    p.encoder =
        random_encoder(s, c, erb, df, groups, hidden, config.enc_gru_layers, config.conv_kernel_inp, k, sep);
    // The squeezed GRU's output grouped linear gives c·erb/4 features, 8 in the small config. The
    // last block narrows c channels to one.
    p.erb_decoder = {s.squeezed_gru(hidden, hidden, config.erb_dec_gru_layers, groups, c * erb / 4),
                     s.conv_norm_act(c, c, 1, 1, sep),
                     s.conv_norm_act(c, c, k.time, k.freq, sep),
                     s.conv_norm_act(c, c, 1, 1, sep),
                     s.pixel_shuffle(c, c, 2, k.time, k.freq, sep),
                     s.conv_norm_act(c, c, 1, 1, sep),
                     s.pixel_shuffle(c, c, 2, k.time, k.freq, sep),
                     s.conv_norm_act(c, c, 1, 1, sep),
                     s.conv_norm_act(c, 1, k.time, k.freq, sep)};
    // The last grouped linear emits 2·order·df values, 2·5·4 = 40 in the small config, split over
    // lin_groups groups.
    p.df_decoder = {s.squeezed_gru(hidden, hidden, config.df_gru_layers, groups, std::nullopt),
                    s.conv_norm_act(c, 2 * order, 1, 1, sep),
                    s.grouped_linear(hidden, 2 * order * df, groups)};
    if (config.vad) p.vad_head = random_vad_head(s, *config.vad, hidden);
    if (config.speaker_fusion) {
        const zm::SpeakerFusionConfig& fusion = *config.speaker_fusion;
        // The conditioner's inner width is hidden_dim when set, else embedding_dim. Its second
        // linear gives two values per FiLM channel.
        const size_t width = fusion.hidden_dim.value_or(fusion.embedding_dim);
        p.conditioner = zm::FilmFusionParams{s.linear(fusion.embedding_dim, width),
                                             s.linear(width, 2 * fusion.film_channels)};
    }
    return p;
}

zm::DfnVadNetwork random_dfn_vad(RecordStore& s, const zm::DeepFilterNetConfig& config,
                                 const zm::DeepFilterVadConfig& vad) {
    // The record takes the deep-filter fields shared by the encoder plus the given VAD shape. It
    // carries only the forward filterbank, the encoder and the VAD head, with no decoders.
    zm::DfnVadNetwork n;
    zm::DfnVadConfig& c = n.config;
    c.fft_size = config.fft_size;
    c.hop_size = config.hop_size;
    c.nb_erb = config.nb_erb;
    c.nb_df = config.nb_df;
    c.df_order = config.df_order;
    c.df_lookahead = config.df_lookahead;
    c.conv_lookahead = config.conv_lookahead;
    c.conv_kernel_inp = config.conv_kernel_inp;
    c.conv_kernel = config.conv_kernel;
    c.conv_ch = config.conv_ch;
    c.separable = config.separable;
    c.emb_hidden_dim = config.emb_hidden_dim;
    c.enc_gru_layers = config.enc_gru_layers;
    c.lin_groups = config.lin_groups;
    c.vad = vad;
    // band_filterbanks always fills both outputs; the inverse is built here only to satisfy that
    // and is not stored in the record.
    zm::Tensor unused_inverse;
    band_filterbanks(s, config.fft_size / 2 + 1, config.nb_erb, n.params.erb_fb, unused_inverse);
    n.params.encoder = random_encoder(s, config.conv_ch, config.nb_erb, config.nb_df, config.lin_groups,
                                      config.emb_hidden_dim, config.enc_gru_layers, config.conv_kernel_inp,
                                      config.conv_kernel, config.separable);
    n.params.vad_head = random_vad_head(s, vad, config.emb_hidden_dim);
    return n;
}

zm::FastEnhancerConfig small_fast_enhancer_config() {
    zm::FastEnhancerConfig c;
    c.fft_size = 32;
    c.channels = 4;
    c.first_kernel_f = 3;
    c.freq_factor = 2;
    c.dec_kernel_f = 3;
    c.dec_layers = 2;
    c.enc_kernel_f = 3;
    c.lookahead = 1;
    c.enc_layers = 2;
    c.lookahead_layers = 1;
    c.taps = 3;
    c.rnn_blocks = 1;
    c.rnn_channels = 4;
    c.rnn_freq = 4;
    c.ffn_freq_hidden = 8;
    c.activation = zm::Activation::Silu;
    return c;
}

zm::FastEnhancerParams random_fast_enhancer_params(RecordStore& store, const zm::FastEnhancerConfig& config) {
    const auto size = [](uint64_t v) { return static_cast<size_t>(v); };
    const size_t c = size(config.channels);
    const size_t r = size(config.rnn_channels);
    const size_t fr = size(config.rnn_freq);
    const size_t hidden = size(config.ffn_freq_hidden);
    // Width is fft_size/2/freq_factor, 32/2/2 = 8 for the small config, not the bin count.
    const size_t width = size(config.fft_size / 2 / config.freq_factor);
    const size_t k0 = size(config.first_kernel_f);
    zm::FastEnhancerParams p;
    p.encoder.first_conv = store.conv_norm_act(2, c, 1, k0, false);
    for (size_t i = 0; i < config.enc_layers; ++i) {
        // The first lookahead_layers layers span lookahead+1 frames in time. In the small config,
        // layer 0 has kt = 2 and layer 1 has kt = 1.
        const size_t frames = i < config.lookahead_layers ? size(config.lookahead) + 1 : 1;
        p.encoder.enc_layer[i] = store.conv_norm_act(c, c, frames, size(config.enc_kernel_f), false);
    }
    p.rnn_former.freq_in = store.linear(width, fr);
    p.rnn_former.freq_out = store.linear(fr, width);
    p.rnn_former.conv_in = store.conv_norm_act(c, r, 1, 1, false);
    p.rnn_former.conv_out = store.conv_norm_act(r, c, 1, 1, false);
    for (size_t i = 0; i < config.rnn_blocks; ++i) {
        // Each block holds a one-layer GRU over the RNN channels, channel linears r→r, and a
        // frequency bottleneck fr→hidden→fr.
        p.rnn_former.blocks[i] =
            zm::RnnFormerBlockParams{store.gru(r, r, 1), store.linear(r, r), store.linear(fr, hidden),
                                     store.linear(hidden, fr), store.linear(r, r)};
    }
    p.decoder.final_merge = store.conv_norm_act(2 * c, c, 1, 1, false);
    // Unseparated, so one 1×k0 conv maps c channels to 2·taps·freq_factor channels, 2·3·2 = 12 for
    // the small config. Its norm is then dropped.
    p.decoder.upsample =
        store.pixel_shuffle(c, 2 * size(config.taps), size(config.freq_factor), 1, k0, false);
    p.decoder.upsample.norm.reset();
    for (size_t j = 0; j < config.dec_layers; ++j) {
        // Each decoder layer first merges 2·c channels down to c, then applies a c→c frequency
        // convolution.
        p.decoder.dec_layer[j] =
            zm::DecoderLayerParams{store.conv_norm_act(2 * c, c, 1, 1, false),
                                   store.conv_norm_act(c, c, 1, size(config.dec_kernel_f), false)};
    }
    return p;
}

zm::TitaNetParams random_titanet_params(RecordStore& store, size_t bins) {
    struct Block {
        size_t in;
        size_t out;
        size_t sub_blocks;
        size_t kernel;
        bool residual;
    };
    // Each row holds input channels, output channels, sub-block count, kernel length, and whether
    // a residual path is present.
    constexpr Block kBlocks[] = {{80, 1024, 1, 3, false},
                                 {1024, 1024, 3, 7, true},
                                 {1024, 1024, 3, 11, true},
                                 {1024, 1024, 3, 15, true},
                                 {1024, 3072, 1, 1, false}};
    // Weight layout is out × in_per_group × kernel, with a standard deviation of
    // 1/sqrt(in_per_group·kernel). For example, a 1024-in pointwise conv uses 1/32.
    const auto conv1d = [&](size_t out, size_t in_per_group, size_t kernel) {
        zm::Conv1dParams p{store.random({out, in_per_group, kernel},
                                        1.0f / std::sqrt(static_cast<float>(in_per_group * kernel))),
                           std::nullopt};
        if (store.bias) p.bias = store.random({out});
        return p;
    };
    const auto linear = [&](size_t in, size_t out) {
        zm::LinearParams p{store.random({in, out}, 1.0f / std::sqrt(static_cast<float>(in))), std::nullopt};
        if (store.bias) p.bias = store.random({out});
        return p;
    };
    zm::TitaNetParams p;
    p.mel_fb = store.uniform({80, bins}, 0.0f, 0.1f);
    for (size_t b = 0; b < 5; ++b) {
        const Block& block = kBlocks[b];
        zm::JasperBlockParams j;
        for (size_t s = 0; s < block.sub_blocks; ++s) {
            const size_t in = s == 0 ? block.in : block.out;
            // Each sub-block pairs a per-channel conv (one input per group, e.g. 80×1×3 in block
            // 0) with a pointwise conv to block.out. Later sub-blocks read block.out channels.
            j.sub_blocks[s] = zm::JasperConvBlockParams{conv1d(in, 1, block.kernel), conv1d(block.out, in, 1),
                                                        store.batch_norm(block.out)};
        }
        // A bottleneck down to out/8 and back, e.g. 1024 → 128 → 1024.
        j.se_linear1 = linear(block.out, block.out / 8);
        j.se_linear2 = linear(block.out / 8, block.out);
        // Only blocks 1 to 3 get the 1×1 conv and norm on the skip path from block.in to
        // block.out.
        if (block.residual)
            j.residual =
                zm::JasperResidualParams{conv1d(block.out, block.in, 1), store.batch_norm(block.out)};
        p.encoder.blocks[b] = std::move(j);
    }
    // The pool maps 3·3072 channels to 128 and back to 3072. The final norm and conv then act on
    // 2·3072 channels and give 192 outputs.
    p.pool = zm::AttentivePoolParams{conv1d(128, 3 * 3072, 1), store.batch_norm(128), conv1d(3072, 128, 1)};
    p.final_norm = store.batch_norm(2 * 3072);
    p.final_conv = conv1d(192, 2 * 3072, 1);
    return p;
}

}  // namespace nerva::custom_layers::testing
