#pragma once

#include <cstddef>
#include <cstdint>

namespace nerva {

// A read-only rows x cols matrix: element (i, j) is at data[i * row_stride + j * col_stride].
// Strides may be any value, negative ones included.
struct ConstMatrix {
    const float* data;
    size_t rows;
    size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

// A writable matrix laid out like ConstMatrix; its elements must be distinct and must not overlap
// the operands of the product that writes it.
struct MutMatrix {
    float* data;
    size_t rows;
    size_t cols;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

// Whether the product replaces the destination or is added to it.
enum class GemmMode : uint8_t { Overwrite, Accumulate };

// The kernels behind `gemm`.
enum class GemmKernel : uint8_t {
    Reference,  // plain triple loop over the raw strides; the yardstick for the others
    Sse2,       // blocked kernel in baseline x86-64 (SSE2) code
    Avx2Fma,    // blocked kernel with AVX2 and FMA
    Avx512F,    // blocked kernel with AVX-512F
};

// C = A x B (or C += A x B). The engine's one matrix-multiply entry point: allocates nothing, locks
// nothing, spawns nothing, and runs the widest kernel the processor supports (AVX-512F, then AVX2/FMA,
// then SSE2).
void gemm(const ConstMatrix& a, const ConstMatrix& b, const MutMatrix& c,
          GemmMode mode = GemmMode::Overwrite);

// `gemm` with an explicit kernel (tests and benchmarks); the kernel must be supported.
void gemm_with(GemmKernel kernel, const ConstMatrix& a, const ConstMatrix& b, const MutMatrix& c,
               GemmMode mode = GemmMode::Overwrite);

// True when the processor can run the kernel.
bool gemm_kernel_supported(GemmKernel kernel);

// The kernel `gemm` uses on this processor.
GemmKernel gemm_default_kernel();

}  // namespace nerva
