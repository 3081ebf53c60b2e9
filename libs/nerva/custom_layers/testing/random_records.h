#pragma once

// Test and benchmark helper: deep-filter network records with random weights, built in memory with the
// tensor shapes each layer expects (linear weights input x output, convolution weights
// out x in/groups x kt x kf, GRU weights input x 3H and H x 3H, batch norms four per-channel vectors).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <random>
#include <vector>

#include "libs/zavmodel/container/network_records.h"

namespace nerva::custom_layers::testing {

// Owns the floats that in-memory records point at; records stay valid while the store lives.
class RecordStore {
  public:
    explicit RecordStore(uint32_t seed) : rng_(seed) {}
    RecordStore(const RecordStore&) = delete;
    RecordStore& operator=(const RecordStore&) = delete;

    // A contiguous tensor record of normal random values with standard deviation `scale`.
    zav::zavmodel::Tensor random(std::initializer_list<size_t> shape, float scale = 0.1f);
    // A contiguous tensor record of uniform random values in [low, high).
    zav::zavmodel::Tensor uniform(std::initializer_list<size_t> shape, float low, float high);
    // A contiguous tensor record holding `values`.
    zav::zavmodel::Tensor values(std::initializer_list<size_t> shape, std::vector<float> values);
    // A contiguous tensor record of zeros.
    zav::zavmodel::Tensor zeros(std::initializer_list<size_t> shape);

    // Whether the random layer records below carry their optional biases.
    bool bias = true;

    // Record builders with random weights.
    zav::zavmodel::LinearParams linear(size_t in, size_t out);
    zav::zavmodel::Conv2dParams conv2d(size_t out_ch, size_t in_ch, size_t kt, size_t kf, size_t groups,
                                       bool bias);
    zav::zavmodel::BatchNorm2dParams batch_norm(size_t channels);
    zav::zavmodel::GruParams gru(size_t in, size_t hidden, size_t layers);
    zav::zavmodel::GroupedLinearParams grouped_linear(size_t in, size_t out, size_t groups);
    zav::zavmodel::SqueezedGruParams squeezed_gru(size_t in, size_t hidden, size_t layers, size_t groups,
                                                  std::optional<size_t> out);
    // A convolution block, grouped by gcd(in, out) and completed by a pointwise stage when separable.
    zav::zavmodel::Conv2dNormActParams conv_norm_act(size_t in_ch, size_t out_ch, size_t kt, size_t kf,
                                                     bool separable);
    // The convolution record of a pixel-shuffle block making out_ch·factor channels.
    zav::zavmodel::Conv2dNormActParams pixel_shuffle(size_t in_ch, size_t out_ch, size_t factor, size_t kt,
                                                     size_t kf, bool separable);

  private:
    zav::zavmodel::Tensor keep(std::initializer_list<size_t> shape, std::vector<float> values);

    std::mt19937 rng_;
    std::deque<std::vector<float>> buffers_;
};

// A small complete deep-filter configuration: 17 bins, 8 ERB bands, 4 deep-filtered bins, 5 taps.
zav::zavmodel::DeepFilterNetConfig small_dfn_config();
// The configuration of a realistic 48 kHz network (960-point FFT, 481 bins, 64 channels, 256 hidden).
zav::zavmodel::DeepFilterNetConfig dfn48k_config();
// The same network at 16 kHz (320-point FFT, 161 bins).
zav::zavmodel::DeepFilterNetConfig dfn16k_config();
// The VAD head shape of the small networks: 2 channels, kernel 1 x 3, one extra convolution.
zav::zavmodel::DeepFilterVadConfig small_vad_config();

// A small complete fast enhancer: 17 bins, freq_factor 2, two encoder and decoder layers, one frame of
// lookahead, three taps, one RNN-former block.
zav::zavmodel::FastEnhancerConfig small_fast_enhancer_config();
// Random weights for every block of a fast enhancer configuration (unused slots stay absent).
zav::zavmodel::FastEnhancerParams random_fast_enhancer_params(
    RecordStore& store, const zav::zavmodel::FastEnhancerConfig& config);

// Random weights of the speaker embedding network (its fixed full size) for frames of `bins` bins; the
// convolution and linear weights have a standard deviation of 1/sqrt(fan-in) so that activations keep
// their size through the encoder.
zav::zavmodel::TitaNetParams random_titanet_params(RecordStore& store, size_t bins);

// Rectangular band filterbanks: [bins x bands] band means and [bands x bins] band membership.
void band_filterbanks(RecordStore& store, size_t bins, size_t bands, zav::zavmodel::Tensor& forward,
                      zav::zavmodel::Tensor& inverse);

// Random weights for every block `config` asks for (VAD head and conditioner exactly when configured).
zav::zavmodel::DeepFilterNetParams random_dfn_params(RecordStore& store,
                                                     const zav::zavmodel::DeepFilterNetConfig& config);
// The DfnVad record with the fields of `config` and random weights.
zav::zavmodel::DfnVadNetwork random_dfn_vad(RecordStore& store,
                                            const zav::zavmodel::DeepFilterNetConfig& config,
                                            const zav::zavmodel::DeepFilterVadConfig& vad);

}  // namespace nerva::custom_layers::testing
