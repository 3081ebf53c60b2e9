/*
 * Checks the packed row kernels against double-precision references. PackedMatrix::multiply is
 * compared with bias plus weighted sum and PackedGruLayer::step with the GRU gate formulas;
 * bfloat16 rounding and the padded_row staging helper are checked too. The product tests pack once
 * per shape and precision, then run every RowKernel that row_kernel_supported accepts for that
 * precision, so kernels it rejects are skipped rather than failed. The references round weights,
 * and for the Avx512Bf16 kernel the inputs too, through held(), so they multiply the same values
 * the kernel does. Output buffers are prefilled with -7 so writes past the logical length show up.
 */
#include "libs/nerva/packed/packed_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace nerva::packed {
namespace {

constexpr RowKernel kAllKernels[] = {RowKernel::Sse2, RowKernel::Avx2Fma, RowKernel::Avx512F,
                                     RowKernel::Avx512Bf16};
constexpr WeightPrecision kAllPrecisions[] = {WeightPrecision::Float32, WeightPrecision::Bfloat16};

// Builds the SCOPED_TRACE label. The kernel's integer value indexes the four names, so a kernel
// with value 1 and Bfloat16 gives "avx2 / bf16".
std::string name_of(RowKernel kernel, WeightPrecision precision) {
    const char* k[] = {"sse2", "avx2", "avx512f", "avx512bf16"};
    return std::string(k[static_cast<int>(kernel)]) +
           (precision == WeightPrecision::Bfloat16 ? " / bf16" : " / float32");
}

// Deterministic for a given seed, so every run and every kernel sees the same values; each entry
// is uniform in [-1, 1).
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = uniform(rng);
    return v;
}

// The value a weight (or, for the dot-product kernel, an input) has once held at `precision`.
double held(float v, WeightPrecision precision) {
    // Float32 returns v unchanged; Bfloat16 round-trips it, so for example 1 + 2^-8 comes back as
    // exactly 1, as the ties test below shows.
    return precision == WeightPrecision::Bfloat16 ? from_bfloat16(to_bfloat16(v)) : v;
}

// A rows x cols matrix stored column-major (column stride 1 would be the plain case), read through a
// view with negative column stride to exercise the packing's index arithmetic.
struct Weights {
    // Logical column j is stored as storage column cols - 1 - j, each column holding rows
    // contiguous floats.
    std::vector<float> storage;
    size_t rows, cols;
    // Element (i, j) of the logical matrix.
    float at(size_t i, size_t j) const { return storage[(cols - 1 - j) * rows + i]; }
    // Points at the last storage column, which is logical column 0, with row stride 1 and column
    // stride -rows. For rows 2 and cols 3, element (1, 0) is at 4 + 1 = 5, the same index at()
    // computes as (3 - 1 - 0) * 2 + 1.
    ConstMatrix view() const {
        return {storage.data() + (cols - 1) * rows, rows, cols, 1, -static_cast<std::ptrdiff_t>(rows)};
    }
};

// Takes rows * cols values in [-1, 1) from the seed, laid out as Weights describes.
Weights random_weights(size_t rows, size_t cols, uint32_t seed) {
    return {random_values(rows * cols, seed), rows, cols};
}

// Shapes mix sizes such as 1, 5, 13 and 37 with 16, 32 and 64, so both awkward and round row and
// column counts are covered.
TEST(PackedMatrix, MatchesDoubleProductForEveryKernelShapeAndPrecision) {
    struct Shape {
        size_t rows, cols;
    };
    for (const Shape s :
         {Shape{1, 1}, Shape{5, 7}, Shape{13, 33}, Shape{64, 32}, Shape{37, 16}, Shape{11, 15}}) {
        const Weights w = random_weights(s.rows, s.cols, 3);
        const std::vector<float> bias = random_values(s.cols, 4);
        // The input is sized to padded_rows(rows) and the entries past rows are zeroed, so
        // whatever the kernel does with the padding contributes 0 to each column.
        std::vector<float> x = random_values(padded_rows(s.rows), 5);
        for (size_t i = s.rows; i < x.size(); ++i) x[i] = 0.0f;
        for (WeightPrecision precision : kAllPrecisions) {
            // Packing depends only on weights, bias and precision, so one packed matrix serves
            // every kernel below.
            const PackedMatrix m = PackedMatrix::pack(w.view(), bias, precision);
            for (RowKernel kernel : kAllKernels) {
                // Skips combinations this machine or precision cannot run, so a pass on a smaller
                // machine covers fewer kernels.
                if (!row_kernel_supported(kernel, precision)) continue;
                SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " / " +
                             name_of(kernel, precision));
                // Only the Avx512Bf16 kernel also holds the input at bfloat16, so only then is x
                // rounded in the reference.
                const WeightPrecision input_precision =
                    kernel == RowKernel::Avx512Bf16 ? WeightPrecision::Bfloat16 : WeightPrecision::Float32;
                // Three extra slots preset to -7 catch any write beyond the cols outputs.
                std::vector<float> y(s.cols + 3, -7.0f);
                m.multiply(x, y, kernel);
                for (size_t j = 0; j < s.cols; ++j) {
                    double want = bias[j];
                    // The tolerance scales with the sum of absolute terms, not with the result,
                    // because float32 rounding grows with the summands even when they cancel. For
                    // example, terms 3 and -3 give want 0 but still allow about 6e-6 of error.
                    double scale = std::abs(bias[j]);
                    for (size_t i = 0; i < s.rows; ++i) {
                        const double term = held(w.at(i, j), precision) * held(x[i], input_precision);
                        want += term;
                        scale += std::abs(term);
                    }
                    EXPECT_NEAR(y[j], want, 1e-6 * scale + 1e-7) << "column " << j;
                }
                for (size_t j = s.cols; j < y.size(); ++j) EXPECT_EQ(y[j], -7.0f) << "past the end " << j;
            }
        }
    }
}

// With x the unit vector along row 0 and an empty bias, each output must be exactly weight (0, j).
// The other products are 0, and float32 adds them without rounding.
TEST(PackedMatrix, MissingBiasAddsNothing) {
    const Weights w = random_weights(4, 3, 8);
    const std::vector<float> x{1.0f, 0.0f, 0.0f, 0.0f};
    const PackedMatrix m = PackedMatrix::pack(w.view(), {}, WeightPrecision::Float32);
    std::vector<float> y(3);
    m.multiply(x, y, default_row_kernel(WeightPrecision::Float32));
    for (size_t j = 0; j < 3; ++j) EXPECT_EQ(y[j], w.at(0, j));
}

// Double-precision logistic, used only by the GRU reference.
double sigmoid(double v) {
    return 1.0 / (1.0 + std::exp(-v));
}

// Weights hold three gate blocks of h columns each, in the order r, z, n, and the reference
// follows that layout. r and z use the summed input and hidden pre-activations, while r scales
// only the hidden part of n, its bias included.
TEST(PackedGruLayer, StepMatchesTheGateFormulasForEveryKernelShapeAndPrecision) {
    struct Shape {
        size_t input, hidden;
    };
    for (const Shape s : {Shape{1, 1}, Shape{5, 7}, Shape{13, 16}, Shape{3, 33}, Shape{32, 20}}) {
        const size_t h = s.hidden;
        // Large weights drive the gates into saturation as well as through their middle.
        const Weights w_ih = random_weights(s.input, 3 * h, 11);
        const Weights w_hh = random_weights(h, 3 * h, 12);
        std::vector<float> b_ih = random_values(3 * h, 13);
        std::vector<float> b_hh = random_values(3 * h, 14);
        // Only the input bias is stretched to [-4, 4), which pushes some pre-activations far from
        // zero.
        for (float& b : b_ih) b *= 4.0f;
        for (WeightPrecision precision : kAllPrecisions) {
            const PackedGruLayer layer =
                PackedGruLayer::pack(w_ih.view(), w_hh.view(), b_ih, b_hh, precision);
            // The layer decides its padded input and state lengths; the entries past input and
            // hidden stay zero.
            std::vector<float> x(layer.input_floats(), 0.0f);
            std::vector<float> h_old(layer.state_floats(), 0.0f);
            const std::vector<float> xs = random_values(s.input, 15);
            const std::vector<float> hs = random_values(h, 16);
            std::copy(xs.begin(), xs.end(), x.begin());
            std::copy(hs.begin(), hs.end(), h_old.begin());
            for (RowKernel kernel : kAllKernels) {
                if (!row_kernel_supported(kernel, precision)) continue;
                SCOPED_TRACE(std::to_string(s.input) + " -> " + std::to_string(h) + " / " +
                             name_of(kernel, precision));
                const WeightPrecision input_precision =
                    kernel == RowKernel::Avx512Bf16 ? WeightPrecision::Bfloat16 : WeightPrecision::Float32;
                // Only the first h entries are checked below; the -7 fill shows any of them left
                // unwritten.
                std::vector<float> h_new(layer.state_floats(), -7.0f);
                layer.step(x, h_old, h_new, kernel);
                for (size_t j = 0; j < h; ++j) {
                    double gi[3];
                    double gh[3];
                    for (size_t g = 0; g < 3; ++g) {
                        gi[g] = b_ih[g * h + j];
                        gh[g] = b_hh[g * h + j];
                        // The reference rounds x and h_old as the kernel's input precision would,
                        // so the remaining differences are the layer's own rounding.
                        for (size_t i = 0; i < s.input; ++i)
                            gi[g] += held(w_ih.at(i, g * h + j), precision) * held(x[i], input_precision);
                        for (size_t i = 0; i < h; ++i)
                            gh[g] += held(w_hh.at(i, g * h + j), precision) * held(h_old[i], input_precision);
                    }
                    const double r = sigmoid(gi[0] + gh[0]);
                    const double z = sigmoid(gi[1] + gh[1]);
                    const double n = std::tanh(gi[2] + r * gh[2]);
                    // An absolute 2e-6 tolerance applies. The carried-over term uses h_old[j]
                    // unrounded, even for the bfloat16 kernel.
                    EXPECT_NEAR(h_new[j], (1.0 - z) * n + z * h_old[j], 2e-6) << "unit " << j;
                }
            }
        }
    }
}

// bfloat16 is the top 16 bits of a float32 and keeps 7 stored mantissa bits, so 0x3F80 is 1.0 and
// each step of the last hex digit near 1 is 2^-7. tie_down and tie_up sit exactly halfway between
// two patterns and go to the even one (0x3F80, 0x3F82), while one float step above a tie rounds up
// to 0x3F81.
TEST(Bfloat16, RoundsToNearestWithTiesToEven) {
    struct Case {
        const char* name;
        float value;
        uint16_t expected;
    };
    const float tie_down = 1.0f + std::ldexp(1.0f, -8);       // halfway between 1 and 1 + 2^-7
    const float tie_up = 1.0f + 3.0f * std::ldexp(1.0f, -8);  // halfway between 1 + 2^-7 and 1 + 2^-6
    const float above_tie = std::nextafter(tie_down, 2.0f);
    // The largest float lies past the rounding midpoint above the largest finite bfloat16, so it
    // rounds to infinity, 0x7F80, like infinity itself.
    for (const Case& c : {Case{"exact", 1.0f, 0x3F80}, Case{"tie to even below", tie_down, 0x3F80},
                          Case{"tie to even above", tie_up, 0x3F82}, Case{"above a tie", above_tie, 0x3F81},
                          Case{"negative", -2.0f, 0xC000},
                          Case{"largest float overflows", std::numeric_limits<float>::max(), 0x7F80},
                          Case{"infinity", std::numeric_limits<float>::infinity(), 0x7F80}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_bfloat16(c.value), c.expected);
    }
    // NaN only has to stay NaN; its exact bits are not fixed here.
    EXPECT_TRUE(std::isnan(from_bfloat16(to_bfloat16(std::numeric_limits<float>::quiet_NaN()))));
    // Decoding is exact: 0x3F81 is 1 plus one mantissa step.
    EXPECT_EQ(from_bfloat16(0x3F81), 1.0f + std::ldexp(1.0f, -7));
}

// padded_row(start, stride, n, staging) returns a contiguous row of padded length in place.
// Otherwise it copies the n values into staging and zero-fills up to the padded length, which here
// is 4 for n = 3 and 8 for n = 5.
TEST(PaddedRow, ContiguousPaddedRowsAreUsedInPlaceOthersAreCopiedWithZeros) {
    std::vector<float> values{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<float> staging(8, -1.0f);
    const std::span<const float> direct = padded_row(values.data(), 1, 4, staging);
    EXPECT_EQ(direct.data(), values.data());
    EXPECT_EQ(direct.size(), 4u);
    const std::span<const float> strided = padded_row(values.data(), 2, 3, staging);
    ASSERT_EQ(strided.size(), 4u);
    EXPECT_EQ(strided.data(), staging.data());
    EXPECT_EQ(std::vector<float>(strided.begin(), strided.end()), (std::vector<float>{1, 3, 5, 0}));
    // Stride -1 from the last element reads 8, 7, 6, 5, 4. The three trailing zeros come from
    // padding 5 up to 8 and overwrite what the earlier call left in staging.
    const std::span<const float> backwards = padded_row(values.data() + 7, -1, 5, staging);
    EXPECT_EQ(std::vector<float>(backwards.begin(), backwards.end()),
              (std::vector<float>{8, 7, 6, 5, 4, 0, 0, 0}));
}

}  // namespace
}  // namespace nerva::packed
