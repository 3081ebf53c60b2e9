/*
 * Builds and runs the deep-filter decoder, which turns the encoder's embedding and the DF-path
 * skip c0 into complex filter coefficients. create checks the activation, then builds the GRU, the
 * 1x1 convolution and the grouped linear output layer in that order, and returns the first error
 * it meets. forward runs the embedding through the GRU and the linear layer, applies tanh if
 * asked, adds the convolved skip bin by bin, and reorders the result into real and imaginary
 * planes. The GRU keeps its state between calls, so each forward advances it one frame until
 * reset. activation_name supplies the text of the create error.
 */
#include "libs/nerva/custom_layers/dfn/df_decoder.h"

#include <string>
#include <utility>

#include "libs/nerva/custom_layers/build_error.h"
#include "libs/nerva/custom_layers/common/elementwise.h"
#include "libs/nerva/tensor_ops.h"

namespace nerva::custom_layers::dfn {

zav::Result<DfDecoder> DfDecoder::create(const DfDecoderConfig& config, DfDecoderParams params) {
    // An absent activation means Tanh. Only Tanh and Linear pass, and Linear means forward applies
    // nothing.
    const Activation activation = config.df_activation.value_or(Activation::Tanh);
    if (activation != Activation::Tanh && activation != Activation::Linear) {
        return build_error(std::string("Unsupported activation ") + activation_name(activation) +
                           " in DfDecoder");
    }
    // Input and hidden sizes are both emb_hidden_dim, so df_out can read the GRU output at that
    // width.
    auto df_gru = SqueezedGru::create({.input_size = config.emb_hidden_dim,
                                       .hidden_size = config.emb_hidden_dim,
                                       .num_layers = config.gru_layers,
                                       .groups = config.lin_groups},
                                      std::move(params.df_gru));
    if (!df_gru) return std::move(df_gru).error();
    // Gives 2·O channels, one real and one imaginary value per tap, the same count as df_out's
    // columns for each bin.
    auto df_convp = common::Conv2dNormAct::create({.kernel = {1, 1},
                                                   .in_ch = config.conv_ch,
                                                   .out_ch = 2 * config.df_order,
                                                   .activation = Activation::ReLU,
                                                   .separable = config.separable},
                                                  std::move(params.df_convp));
    if (!df_convp) return std::move(df_convp).error();
    // The output width is 2·O·D. For example D = 96 and O = 5 give 960, which forward reshapes
    // into one row of 10 values per bin.
    auto df_out = GroupedLinear::create({.input_size = config.emb_hidden_dim,
                                         .output_size = 2 * config.df_order * config.nb_df,
                                         .groups = config.lin_groups},
                                        std::move(params.df_out));
    if (!df_out) return std::move(df_out).error();
    // Only a bool is kept, because Linear needs no work in forward.
    return DfDecoder(std::move(df_gru).value(), std::move(df_convp).value(), std::move(df_out).value(),
                     activation == Activation::Tanh, config.nb_df, config.df_order);
}

DfDecoder::DfDecoder(SqueezedGru df_gru, common::Conv2dNormAct df_convp, GroupedLinear df_out, bool tanh,
                     size_t nb_df, size_t df_order)
    : df_gru_(std::move(df_gru)),
      df_convp_(std::move(df_convp)),
      df_out_(std::move(df_out)),
      tanh_(tanh),
      nb_df_(nb_df),
      df_order_(df_order) {}

Tensor DfDecoder::forward(const Tensor& emb, const Tensor& c0, Arenas& arenas) {
    const auto bins = static_cast<int64_t>(nb_df_);
    const auto taps = static_cast<int64_t>(df_order_);
    Tensor w;
    {
        // h exists only inside this block and is used only to produce w.
        const Tensor h = df_gru_.forward(emb, arenas);
        w = df_out_.forward(h, arenas);
    }
    // Tanh bounds only the linear output; it runs before the skip term is added, so the
    // convolution term is not bounded.
    if (tanh_) activate(w, Activation::Tanh);
    {
        // The 1x1 convolution's channel 2·k + c lines up with w's column 2·k + c of each bin.
        const Tensor p = permute(df_convp_.forward(c0, arenas), {0, 2, 3, 1}, arenas);
        // c0 [1, C, 1, D] becomes [1, 2·O, 1, D] after the convolution and [1, 1, D, 2·O] after
        // the permute. That is the same shape as the reshaped w, so the add is element for
        // element.
        w = common::add(reshape(std::move(w), {1, 1, bins, 2 * taps}), p);
    }
    // [D, 2·O] with re/im fastest -> [1, D, O, 2] -> [1, 2, D, O]
    return permute(reshape(std::move(w), {1, bins, taps, 2}), {0, 3, 1, 2}, arenas);
}

// Every enumerator has a case; "unknown" is reached only for a value outside the enum.
const char* activation_name(Activation activation) {
    switch (activation) {
        case Activation::ReLU:
            return "ReLU";
        case Activation::LeakyReLU:
            return "LeakyReLU";
        case Activation::GELU:
            return "GELU";
        case Activation::Sigmoid:
            return "Sigmoid";
        case Activation::SiLU:
            return "SiLU";
        case Activation::Tanh:
            return "Tanh";
        case Activation::Linear:
            return "Linear";
    }
    return "unknown";
}

}  // namespace nerva::custom_layers::dfn
