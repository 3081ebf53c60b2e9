#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "libs/nerva/gemm.h"
#include "libs/nerva/packed/weight_precision.h"

namespace nerva::packed {

// The kernels behind the one-row products; all but Sse2 are chosen only where the processor has them.
enum class RowKernel : uint8_t {
    Sse2,        // baseline x86-64
    Avx2Fma,     // AVX2 and FMA
    Avx512F,     // AVX-512F; bfloat16 weights are widened to float32 before the multiply-add
    Avx512Bf16,  // AVX-512 BF16 dot products (bfloat16 weights only; the input row is rounded too)
};

// True when the processor can run the kernel on weights of the given precision.
bool row_kernel_supported(RowKernel kernel, WeightPrecision precision);

// The kernel the layers use for weights of the given precision on this processor: AVX-512 BF16 for
// bfloat16 weights where present, else AVX2+FMA, else AVX-512F, else SSE2.
RowKernel default_row_kernel(WeightPrecision precision);

// Columns of one gate in one panel: one AVX-512 vector of floats.
inline constexpr size_t kPanelColumns = 16;

// Input rows are padded with zeros to a multiple of four: bfloat16 weights come in row pairs, and two
// pairs per iteration feed two independent accumulator chains.
size_t padded_rows(size_t rows);

// True when a row of n floats `stride` apart cannot be handed to a product as it is.
bool row_needs_staging(std::ptrdiff_t stride, size_t n);

// x[0:n] (elements `stride` apart) as padded_rows(n) contiguous floats: x itself when it already is one,
// else a copy in `staging` followed by zeros.
std::span<const float> padded_row(const float* x, std::ptrdiff_t stride, size_t n, std::span<float> staging);

// Aligned bytes owned by a packed matrix.
struct AlignedFree {
    void operator()(std::byte* p) const;
};
using AlignedBytes = std::unique_ptr<std::byte[], AlignedFree>;

// A rows x cols weight matrix and its bias, packed once for products with a single input row: panel p
// holds columns [16p, 16p + 16) of every row, so a product streams the buffer once from start to end.
//
//   float32:   | row 0: 16 cols | row 1: 16 cols | ...      (then panel p + 1)
//   bfloat16:  | rows (0,1) interleaved per column: c0r0 c0r1 c1r0 c1r1 ... c15r1 | rows (2,3) | ...
//
// Rows past `rows` and columns past `cols` are zero.
class PackedMatrix {
  public:
    // Copies (and for bfloat16 rounds, nearest-even) the weights; bias may be empty. Allocates.
    static PackedMatrix pack(const ConstMatrix& weight, std::span<const float> bias,
                             WeightPrecision precision);

    // y[0:cols] = x · weight + bias. x holds padded_rows(rows) floats, zeros past `rows`.
    void multiply(std::span<const float> x, std::span<float> y, RowKernel kernel) const;

    // Input features.
    size_t rows() const { return rows_; }
    // Output features.
    size_t cols() const { return cols_; }
    // How the weights are held.
    WeightPrecision precision() const { return precision_; }

  private:
    PackedMatrix(size_t rows, size_t cols, WeightPrecision precision);

    size_t rows_;
    size_t cols_;
    size_t panels_;
    WeightPrecision precision_;
    AlignedBytes weights_;
    AlignedBytes bias_;
};

// One GRU layer packed for one-row steps. Panel p of the input weights is followed by panel p of the
// recurrent weights; each holds, row by row (bfloat16: row pair by row pair, as above), the r, z and n
// columns of hidden units [16p, 16p + 16) side by side. A step is one sequential pass over the buffer
// that finishes those 16 units before it moves on:
//
//   | W_ih panel 0 | W_hh panel 0 | W_ih panel 1 | W_hh panel 1 | ...
//   panel row:  | r: 16 cols | z: 16 cols | n: 16 cols |
class PackedGruLayer {
  public:
    // Weights are input x 3H and H x 3H with gate blocks r, z, n; biases have 3H values or none.
    static PackedGruLayer pack(const ConstMatrix& weight_ih, const ConstMatrix& weight_hh,
                               std::span<const float> bias_ih, std::span<const float> bias_hh,
                               WeightPrecision precision);

    // h_new = GRU(x, h). x holds input_floats() values, h and h_new state_floats(); x and h are zero
    // past the input and hidden sizes.
    void step(std::span<const float> x, std::span<const float> h, std::span<float> h_new,
              RowKernel kernel) const;

    // Floats the step reads from its input.
    size_t input_floats() const { return input_rows_; }
    // Floats of the state buffers: the hidden size rounded up to whole panels.
    size_t state_floats() const { return panels_ * kPanelColumns; }
    // How the weights are held.
    WeightPrecision precision() const { return precision_; }

  private:
    PackedGruLayer(size_t input_size, size_t hidden_size, WeightPrecision precision);

    size_t input_rows_;
    size_t hidden_rows_;
    size_t panels_;
    size_t bytes_;
    WeightPrecision precision_;
    AlignedBytes weights_;
    AlignedBytes bias_ih_;
    AlignedBytes bias_hh_;
};

// Rounds to the nearest bfloat16 (ties to even); NaN stays NaN.
uint16_t to_bfloat16(float value);
// The float a bfloat16 stands for.
float from_bfloat16(uint16_t value);

}  // namespace nerva::packed
