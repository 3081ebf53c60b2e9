/*
 * Packs weight matrices and GRU layers into panel-ordered, cache-line-aligned buffers and runs
 * one-row products on them with the kernel set chosen for the processor. The kernels come from
 * row_kernels.inc, which is included once in each of the sse2, avx2, avx512 and avx512bf16
 * namespaces; each namespace has its own Isa of vector operations, and each region is compiled for
 * its instruction set. Processor features are probed once during static initialization.
 * row_kernel_supported and default_row_kernel read those flags, and multiply and step check a
 * kernel against them before dispatching to the matching namespace. pack_panel and pack_bias lay
 * out the buffers that the views hand to the kernels.
 */
#include "libs/nerva/packed/packed_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "libs/base/check.h"

namespace nerva::packed {
namespace {

// Alignment of the packed buffers.
constexpr size_t kCacheLine = 64;

// A packed matrix as the kernels see it.
struct MatrixView {
    const std::byte* weights;
    // panels * 16 floats in panel order; zeros where there is no bias.
    const float* bias;
    size_t rows;  // padded
    size_t cols;
    // panel_count(cols): 16-column panels, the last one zero-filled past cols.
    size_t panels;
    // Set when the weights are bfloat16 row pairs rather than floats.
    bool bfloat16;
};

// A packed GRU layer as the kernels see it.
struct GruView {
    // Panel p of the input weights followed by panel p of the recurrent weights, for every panel
    // in turn.
    const std::byte* weights;
    // Each bias holds panels * 3 * 16 floats, with gate blocks r, z and n inside each panel, and
    // zeros when there is no bias.
    const float* bias_ih;
    const float* bias_hh;
    size_t input_rows;   // padded
    size_t hidden_rows;  // padded
    // panel_count(hidden size); each panel covers 16 hidden units.
    size_t panels;
    bool bfloat16;
};

// ---- Kernels, one set per instruction set, from row_kernels.inc. ----
//
// They read the weights strictly in order, which the hardware prefetcher follows on its own. Software
// prefetches were measured in bench/recurrent_bench.cpp and left out: 1 or 4 KiB ahead inside the stream
// made the float32 step 15-25 % slower, and the first 4 KiB of the next layer during a layer's last panel
// changed nothing measurable.

namespace sse2 {
// Four-lane SSE2 operations for the shared kernels. SSE2 has no fused multiply-add, so fma
// multiplies and then adds, with two roundings.
struct Isa {
    using V = __m128;
    static constexpr size_t kLanes = 4;
    static constexpr bool kDotBf16 = false;
    static V zero() { return _mm_setzero_ps(); }
    static V set1(float v) { return _mm_set1_ps(v); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V fma(V a, V b, V acc) { return _mm_add_ps(_mm_mul_ps(a, b), acc); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V div(V a, V b) { return _mm_div_ps(a, b); }
    static V min(V a, V b) { return _mm_min_ps(a, b); }
    static V max(V a, V b) { return _mm_max_ps(a, b); }
    // Rounds to a whole value through int32 in the current rounding mode (nearest-even by
    // default), which holds for values within int32 range.
    static V round(V v) { return _mm_cvtepi32_ps(_mm_cvtps_epi32(v)); }
    // 2^n for a whole-valued n in the normal exponent range.
    static V exp2i(V n) {
        // Adds the exponent bias 127 to n and shifts it into the exponent field with a zero
        // mantissa: n = 3 gives 130 << 23, the bits of 8.0f.
        return _mm_castsi128_ps(_mm_slli_epi32(_mm_add_epi32(_mm_cvtps_epi32(n), _mm_set1_epi32(127)), 23));
    }
    // Lanes of row pairs (low half even row, high half odd row) widened to two float vectors.
    static void widen_pair(const uint16_t* p, V& even, V& odd) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A bfloat16 is the top half of a float, so shifting each 32-bit lane left 16 turns its
        // low (even-row) half into a float, and the mask keeps the high (odd-row) half in place.
        even = _mm_castsi128_ps(_mm_slli_epi32(v, 16));
        odd = _mm_castsi128_ps(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFFFF0000U))));
    }
};
#include "libs/nerva/packed/row_kernels.inc"
}  // namespace sse2

// GCC takes the instruction set of a region from `#pragma GCC target`; clang takes it from a target
// attribute applied to every function of the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {
// Eight-lane AVX2 operations with a true fused multiply-add, with the same members as the SSE2
// Isa, so the same included kernels compile against it.
struct Isa {
    using V = __m256;
    static constexpr size_t kLanes = 8;
    static constexpr bool kDotBf16 = false;
    static V zero() { return _mm256_setzero_ps(); }
    static V set1(float v) { return _mm256_set1_ps(v); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V fma(V a, V b, V acc) { return _mm256_fmadd_ps(a, b, acc); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    static V div(V a, V b) { return _mm256_div_ps(a, b); }
    static V min(V a, V b) { return _mm256_min_ps(a, b); }
    static V max(V a, V b) { return _mm256_max_ps(a, b); }
    static V round(V v) { return _mm256_cvtepi32_ps(_mm256_cvtps_epi32(v)); }
    static V exp2i(V n) {
        return _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23));
    }
    static void widen_pair(const uint16_t* p, V& even, V& odd) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        even = _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
        odd = _mm256_castsi256_ps(_mm256_and_si256(v, _mm256_set1_epi32(static_cast<int>(0xFFFF0000U))));
    }
};
#include "libs/nerva/packed/row_kernels.inc"
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
// GCC 12's AVX-512 headers fill the unused pass-through operand of unmasked intrinsics from an
// `_mm512_undefined_*` value and then warn that it may be uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace avx512 {
// Sixteen lanes, so one vector covers exactly the kPanelColumns columns of one gate in a panel.
struct Isa {
    using V = __m512;
    static constexpr size_t kLanes = 16;
    static constexpr bool kDotBf16 = false;
    static V zero() { return _mm512_setzero_ps(); }
    static V set1(float v) { return _mm512_set1_ps(v); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V fma(V a, V b, V acc) { return _mm512_fmadd_ps(a, b, acc); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
    static V div(V a, V b) { return _mm512_div_ps(a, b); }
    static V min(V a, V b) { return _mm512_min_ps(a, b); }
    static V max(V a, V b) { return _mm512_max_ps(a, b); }
    static V round(V v) { return _mm512_cvtepi32_ps(_mm512_cvtps_epi32(v)); }
    static V exp2i(V n) {
        return _mm512_castsi512_ps(
            _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23));
    }
    static void widen_pair(const uint16_t* p, V& even, V& odd) {
        const __m512i v = _mm512_loadu_si512(p);
        even = _mm512_castsi512_ps(_mm512_slli_epi32(v, 16));
        odd = _mm512_castsi512_ps(_mm512_and_si512(v, _mm512_set1_epi32(static_cast<int>(0xFFFF0000U))));
    }
};
#include "libs/nerva/packed/row_kernels.inc"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bf16"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bf16")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
namespace avx512bf16 {
// Inherits every AVX-512F operation, sets kDotBf16 and adds dot_pairs, which multiplies the
// bfloat16 weights without widening them.
struct Isa : avx512::Isa {
    static constexpr bool kDotBf16 = true;

    // acc[0:G] += x[0:rows] · panel with `vdpbf16ps`: each lane multiplies a row pair of the weights by
    // the matching pair of inputs, rounded to bfloat16 sixteen pairs at a time.
    template <size_t G>
    static void dot_pairs(const uint16_t* w, size_t rows, const float* x, V* acc) {
        // uint16 values per weight row pair: G gate vectors of 16 columns, two rows each, so 96
        // when G = 3.
        constexpr size_t kPair = 2 * G * kPanelColumns;
        // One chunk converts up to 32 inputs, which makes 16 bfloat16 pairs.
        constexpr size_t kChunkPairs = 16;
        V odd[G];
        for (size_t v = 0; v < G; ++v) odd[v] = zero();
        alignas(64) uint32_t pairs[kChunkPairs];
        for (size_t q0 = 0; q0 < rows; q0 += 2 * kChunkPairs) {
            // n is the number of inputs this chunk takes; the inner loop consumes four rows, two
            // pairs, per pass.
            const size_t n = std::min(2 * kChunkPairs, rows - q0);
            // The masks select n of the 32 floats: rows = 20 gives lo = 0xFFFF and hi = 0xF, and
            // the zero-masked loads read nothing past x + rows.
            const __mmask16 lo = n >= 16 ? 0xFFFF : static_cast<__mmask16>((1U << n) - 1U);
            const __mmask16 hi = n <= 16 ? 0 : static_cast<__mmask16>((1U << (n - 16)) - 1U);
            // cvtne2ps_pbh puts its second operand in the low half. As 32-bit words, pairs[k]
            // holds x[q0 + 2k] low and x[q0 + 2k + 1] high, matching the weight row pairs.
            const __m512bh packed = _mm512_cvtne2ps_pbh(_mm512_maskz_loadu_ps(hi, x + q0 + 16),
                                                        _mm512_maskz_loadu_ps(lo, x + q0));
            _mm512_store_si512(pairs, (__m512i)packed);
            // The even pair feeds acc and the odd pair feeds odd, two independent chains that are
            // summed at the end; w skips both row pairs.
            for (size_t i = 0; i < n / 2; i += 2, w += 2 * kPair) {
                // Broadcasts one input pair to all lanes, as each lane's weight pair belongs to a
                // different column.
                const __m512i x0 = _mm512_set1_epi32(static_cast<int>(pairs[i]));
                const __m512i x1 = _mm512_set1_epi32(static_cast<int>(pairs[i + 1]));
                for (size_t v = 0; v < G; ++v) {
                    // Gate vector v starts 2 * 16 uint16 values after the one before it; w1 reads
                    // the next row pair, kPair further on.
                    const __m512i w0 = _mm512_loadu_si512(w + 2 * v * kLanes);
                    const __m512i w1 = _mm512_loadu_si512(w + kPair + 2 * v * kLanes);
                    acc[v] = _mm512_dpbf16_ps(acc[v], (__m512bh)w0, (__m512bh)x0);
                    odd[v] = _mm512_dpbf16_ps(odd[v], (__m512bh)w1, (__m512bh)x1);
                }
            }
        }
        // acc is accumulated into and never reset, so the values it came in with are kept.
        for (size_t v = 0; v < G; ++v) acc[v] = add(acc[v], odd[v]);
    }
};
#include "libs/nerva/packed/row_kernels.inc"
}  // namespace avx512bf16
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

// Answers from the processor alone. __builtin_cpu_init comes first because this runs during static
// initialization, and the feature queries need it there.
bool cpu_has(RowKernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case RowKernel::Sse2:
            // SSE2 is part of baseline x86-64.
            return true;
        case RowKernel::Avx2Fma:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case RowKernel::Avx512F:
            return __builtin_cpu_supports("avx512f");
        case RowKernel::Avx512Bf16:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bf16");
    }
    return false;
}

// Detected once at load time.
const bool kHaveAvx2Fma = cpu_has(RowKernel::Avx2Fma);
const bool kHaveAvx512F = cpu_has(RowKernel::Avx512F);
const bool kHaveAvx512Bf16 = cpu_has(RowKernel::Avx512Bf16);

AlignedBytes allocate(size_t bytes) {
    // Rounds up to whole cache lines, at least one, because aligned_alloc needs a size that is a
    // multiple of the alignment: 100 bytes gives 128, and 0 gives 64.
    const size_t rounded = std::max<size_t>((bytes + kCacheLine - 1) / kCacheLine * kCacheLine, kCacheLine);
    auto* p = static_cast<std::byte*>(std::aligned_alloc(kCacheLine, rounded));
    ZAV_CHECK(p != nullptr, "Out of memory packing weights");
    // Zero-filled so that padding rows, padding columns and a missing bias read as zero.
    std::memset(p, 0, rounded);
    return AlignedBytes(p);
}

size_t element_bytes(WeightPrecision precision) {
    return precision == WeightPrecision::Bfloat16 ? sizeof(uint16_t) : sizeof(float);
}

size_t panel_count(size_t gate_cols) {
    // Ceiling division: 20 gate columns make 2 panels.
    return (gate_cols + kPanelColumns - 1) / kPanelColumns;
}

// Writes panel `p` of `w` (rows_padded rows, `gates` column blocks) at `dest`; returns its bytes.
size_t pack_panel(const ConstMatrix& w, size_t gates, size_t p, size_t rows_padded, WeightPrecision precision,
                  std::byte* dest) {
    // gate_cols is the width of one gate block; width is one panel row in elements, gates * 16.
    const size_t gate_cols = w.cols / gates;
    const size_t width = gates * kPanelColumns;
    auto value = [&](size_t q, size_t g, size_t c) {
        const size_t col = p * kPanelColumns + c;
        // Rows and columns past the matrix are packed as zero.
        if (q >= w.rows || col >= gate_cols) return 0.0f;
        return w.data[static_cast<std::ptrdiff_t>(q) * w.row_stride +
                      static_cast<std::ptrdiff_t>(g * gate_cols + col) * w.col_stride];
    };
    for (size_t q = 0; q < rows_padded; ++q) {
        for (size_t g = 0; g < gates; ++g) {
            for (size_t c = 0; c < kPanelColumns; ++c) {
                const float v = value(q, g, c);
                const size_t col = g * kPanelColumns + c;
                // With gates = 1, q = 3 and col = 5 land at (1 * 16 + 5) * 2 + 1 = 43, the high
                // half of lane 21 of the buffer.
                if (precision == WeightPrecision::Bfloat16) {
                    // Row pair q/2, column col: two adjacent halves of one 32-bit lane.
                    reinterpret_cast<uint16_t*>(dest)[(q / 2 * width + col) * 2 + q % 2] = to_bfloat16(v);
                } else {
                    // Float32 panels are row-major, with row q starting at q * width.
                    reinterpret_cast<float*>(dest)[q * width + col] = v;
                }
            }
        }
    }
    // Returns the bytes written so the caller can move its cursor to the next panel.
    return rows_padded * width * element_bytes(precision);
}

// The bias in panel order (zeros without one).
AlignedBytes pack_bias(std::span<const float> bias, size_t cols, size_t gates) {
    const size_t gate_cols = cols / gates;
    const size_t panels = panel_count(gate_cols);
    // Sized for whole panels, so the unused columns of the last panel stay zero.
    AlignedBytes packed = allocate(panels * gates * kPanelColumns * sizeof(float));
    auto* out = reinterpret_cast<float*>(packed.get());
    // With no bias, the zero-filled buffer is returned.
    if (bias.empty()) return packed;
    ZAV_CHECK(bias.size() == cols, "Bias length must match the weight columns");
    for (size_t p = 0; p < panels; ++p) {
        for (size_t g = 0; g < gates; ++g) {
            // With gates = 3 and gate_cols = 20, panel 1 takes columns 16 to 19 of each gate (c <
            // 4), and the rest stay zero.
            for (size_t c = 0; c < kPanelColumns && p * kPanelColumns + c < gate_cols; ++c)
                out[(p * gates + g) * kPanelColumns + c] = bias[g * gate_cols + p * kPanelColumns + c];
        }
    }
    return packed;
}

}  // namespace

void AlignedFree::operator()(std::byte* p) const {
    // Pairs with aligned_alloc in allocate.
    std::free(p);
}

uint16_t to_bfloat16(float value) {
    const auto bits = std::bit_cast<uint32_t>(value);
    // For NaN, keeps the top half and sets its highest mantissa bit, so the truncated value still
    // has a nonzero mantissa and stays NaN instead of turning into infinity.
    if ((bits & 0x7FFFFFFFU) > 0x7F800000U) return static_cast<uint16_t>((bits >> 16) | 0x0040U);
    // Adding 0x7FFF plus the lowest kept bit rounds to nearest with ties to even: 0x3F808000
    // becomes 0x3F80, and 0x3F818000 becomes 0x3F82.
    const uint32_t rounding = 0x7FFFU + ((bits >> 16) & 1U);
    return static_cast<uint16_t>((bits + rounding) >> 16);
}

float from_bfloat16(uint16_t value) {
    // The bfloat16 bits become the high half of a float, with the low mantissa bits zero.
    return std::bit_cast<float>(static_cast<uint32_t>(value) << 16);
}

bool row_kernel_supported(RowKernel kernel, WeightPrecision precision) {
    switch (kernel) {
        case RowKernel::Sse2:
            return true;
        case RowKernel::Avx2Fma:
            return kHaveAvx2Fma;
        case RowKernel::Avx512F:
            return kHaveAvx512F;
        case RowKernel::Avx512Bf16:
            // Only bfloat16 weights qualify for the dot-product kernel.
            return kHaveAvx512Bf16 && precision == WeightPrecision::Bfloat16;
    }
    return false;
}

RowKernel default_row_kernel(WeightPrecision precision) {
    if (precision == WeightPrecision::Bfloat16 && kHaveAvx512Bf16) return RowKernel::Avx512Bf16;
    // AVX2 before AVX-512F: on the AMD Zen 4 these products were measured on, the 256-bit kernel streamed
    // a GRU step 7 % (float32) and 14 % (widened bfloat16) faster than the 512-bit one
    // (bench/results/recurrent.md). The AVX-512F kernel stays selectable for processors where it wins.
    if (kHaveAvx2Fma) return RowKernel::Avx2Fma;
    // Without AVX2+FMA, AVX-512F is used if present, else the SSE2 baseline.
    return kHaveAvx512F ? RowKernel::Avx512F : RowKernel::Sse2;
}

size_t padded_rows(size_t rows) {
    // 10 gives 12, 12 stays 12, and 0 gives 0.
    return (rows + 3) / 4 * 4;
}

bool row_needs_staging(std::ptrdiff_t stride, size_t n) {
    // A contiguous row of 12 floats is used in place; a row of 10, or any row whose stride is not
    // 1, has to be copied.
    return stride != 1 || padded_rows(n) != n;
}

std::span<const float> padded_row(const float* x, std::ptrdiff_t stride, size_t n, std::span<float> staging) {
    // x is returned as it is, n floats, only when it is contiguous and n is already a multiple of
    // four.
    if (!row_needs_staging(stride, n)) return {x, n};
    ZAV_CHECK(staging.size() >= padded_rows(n), "Staging row is too short");
    for (size_t i = 0; i < n; ++i) staging[i] = x[static_cast<std::ptrdiff_t>(i) * stride];
    // The tail is zero-filled so that padding rows add nothing to a product.
    std::fill(staging.begin() + static_cast<std::ptrdiff_t>(n),
              staging.begin() + static_cast<std::ptrdiff_t>(padded_rows(n)), 0.0f);
    return staging.first(padded_rows(n));
}

PackedMatrix::PackedMatrix(size_t rows, size_t cols, WeightPrecision precision)
    : rows_(rows), cols_(cols), panels_(panel_count(cols)), precision_(precision) {}

PackedMatrix PackedMatrix::pack(const ConstMatrix& weight, std::span<const float> bias,
                                WeightPrecision precision) {
    PackedMatrix m(weight.rows, weight.cols, precision);
    const size_t rows = padded_rows(weight.rows);
    // A 10 x 20 float32 matrix gives 2 panels of 12 rows x 16 columns: 2 * 12 * 16 * 4 = 1536
    // bytes.
    m.weights_ = allocate(m.panels_ * rows * kPanelColumns * element_bytes(precision));
    std::byte* at = m.weights_.get();
    // Panels are written back to back; each pack_panel returns exactly its share, so the cursor
    // ends at the end of the buffer.
    for (size_t p = 0; p < m.panels_; ++p) at += pack_panel(weight, 1, p, rows, precision, at);
    m.bias_ = pack_bias(bias, weight.cols, 1);
    return m;
}

void PackedMatrix::multiply(std::span<const float> x, std::span<float> y, RowKernel kernel) const {
    // x must include the zero padding rows; y needs only cols values.
    ZAV_CHECK(x.size() >= padded_rows(rows_) && y.size() >= cols_, "Packed product operands are too short");
    // Rejects a kernel this processor lacks, and Avx512Bf16 on float32 weights.
    ZAV_CHECK(row_kernel_supported(kernel, precision_), "Row kernel not supported for these weights");
    const MatrixView view{.weights = weights_.get(),
                          .bias = reinterpret_cast<const float*>(bias_.get()),
                          .rows = padded_rows(rows_),
                          .cols = cols_,
                          .panels = panels_,
                          .bfloat16 = precision_ == WeightPrecision::Bfloat16};
    // Each case calls the matrix_row of the namespace compiled for that instruction set, and every
    // enumerator returns here.
    switch (kernel) {
        case RowKernel::Sse2:
            return sse2::matrix_row(view, x.data(), y.data());
        case RowKernel::Avx2Fma:
            return avx2::matrix_row(view, x.data(), y.data());
        case RowKernel::Avx512F:
            return avx512::matrix_row(view, x.data(), y.data());
        case RowKernel::Avx512Bf16:
            return avx512bf16::matrix_row(view, x.data(), y.data());
    }
}

PackedGruLayer::PackedGruLayer(size_t input_size, size_t hidden_size, WeightPrecision precision)
    : input_rows_(padded_rows(input_size)),
      hidden_rows_(padded_rows(hidden_size)),
      panels_(panel_count(hidden_size)),
      bytes_(panels_ * (input_rows_ + hidden_rows_) * 3 * kPanelColumns * element_bytes(precision)),
      precision_(precision) {}

PackedGruLayer PackedGruLayer::pack(const ConstMatrix& weight_ih, const ConstMatrix& weight_hh,
                                    std::span<const float> bias_ih, std::span<const float> bias_hh,
                                    WeightPrecision precision) {
    // The hidden size is taken from the row count of the recurrent weights.
    const size_t hidden = weight_hh.rows;
    ZAV_CHECK(weight_ih.cols == 3 * hidden && weight_hh.cols == 3 * hidden,
              "GRU weights must have 3 x hidden columns");
    PackedGruLayer layer(weight_ih.rows, hidden, precision);
    layer.weights_ = allocate(layer.bytes_);
    std::byte* at = layer.weights_.get();
    // Input and recurrent panels alternate, as bytes_ and the documented layout expect, so each
    // 16-unit panel pair is contiguous.
    for (size_t p = 0; p < layer.panels_; ++p) {
        at += pack_panel(weight_ih, 3, p, layer.input_rows_, precision, at);
        at += pack_panel(weight_hh, 3, p, layer.hidden_rows_, precision, at);
    }
    // Each bias is packed as 3 gate blocks of hidden columns; an empty span gives zeros.
    layer.bias_ih_ = pack_bias(bias_ih, 3 * hidden, 3);
    layer.bias_hh_ = pack_bias(bias_hh, 3 * hidden, 3);
    return layer;
}

void PackedGruLayer::step(std::span<const float> x, std::span<const float> h, std::span<float> h_new,
                          RowKernel kernel) const {
    // h and h_new must span whole panels, not just the hidden size.
    ZAV_CHECK(x.size() >= input_floats() && h.size() >= state_floats() && h_new.size() >= state_floats(),
              "GRU step buffers are too short");
    ZAV_CHECK(row_kernel_supported(kernel, precision_), "Row kernel not supported for these weights");
    const GruView view{.weights = weights_.get(),
                       .bias_ih = reinterpret_cast<const float*>(bias_ih_.get()),
                       .bias_hh = reinterpret_cast<const float*>(bias_hh_.get()),
                       .input_rows = input_rows_,
                       .hidden_rows = hidden_rows_,
                       .panels = panels_,
                       .bfloat16 = precision_ == WeightPrecision::Bfloat16};
    // Same dispatch as multiply, here to gru_row.
    switch (kernel) {
        case RowKernel::Sse2:
            return sse2::gru_row(view, x.data(), h.data(), h_new.data());
        case RowKernel::Avx2Fma:
            return avx2::gru_row(view, x.data(), h.data(), h_new.data());
        case RowKernel::Avx512F:
            return avx512::gru_row(view, x.data(), h.data(), h_new.data());
        case RowKernel::Avx512Bf16:
            return avx512bf16::gru_row(view, x.data(), h.data(), h_new.data());
    }
}

}  // namespace nerva::packed
