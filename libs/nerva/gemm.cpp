#include "libs/nerva/gemm.h"

#include <immintrin.h>

#include <algorithm>

#include "libs/base/check.h"

namespace nerva {
namespace {

// Rows of one micro tile. Six rows of two vectors keep 12 accumulators, two B vectors and one broadcast
// in 15 of the 16 registers SSE2 and AVX2 have.
constexpr size_t kTileRows = 6;
// Floats of the packed B panel on the call stack: 16 KiB, small enough for an audio thread's stack and
// for L1.
constexpr size_t kPanelFloats = 4096;

std::ptrdiff_t off(size_t index, std::ptrdiff_t stride) {
    return static_cast<std::ptrdiff_t>(index) * stride;
}

// One product in the form the blocked kernels work on.
struct Problem {
    const float* a;
    std::ptrdiff_t a_rs, a_cs;
    const float* b;
    std::ptrdiff_t b_rs, b_cs;
    float* c;
    std::ptrdiff_t c_rs, c_cs;
    size_t m, n, k;
    bool accumulate;
};

void gemm_reference(const Problem& p) {
    for (size_t i = 0; i < p.m; ++i) {
        for (size_t j = 0; j < p.n; ++j) {
            float sum = 0.0f;
            for (size_t q = 0; q < p.k; ++q)
                sum += p.a[off(i, p.a_rs) + off(q, p.a_cs)] * p.b[off(q, p.b_rs) + off(j, p.b_cs)];
            float& out = p.c[off(i, p.c_rs) + off(j, p.c_cs)];
            out = p.accumulate ? out + sum : sum;
        }
    }
}

// ---- Micro-kernels, one per instruction set, from gemm_tile.inc. ----

// x86-64 baseline: SSE2, four lanes, multiply then add.
namespace sse2 {
struct Isa {
    using V = __m128;
    using Mask = size_t;  // valid lanes
    static constexpr size_t kLanes = 4;
    static V zero() { return _mm_setzero_ps(); }
    static V load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static V broadcast(const float* p) { return _mm_set1_ps(*p); }
    static V fma(V a, V b, V acc) { return _mm_add_ps(_mm_mul_ps(a, b), acc); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static Mask mask(size_t lanes) { return lanes; }
    static V load_partial(const float* p, Mask lanes) {
        float lane[kLanes] = {};
        for (size_t i = 0; i < lanes; ++i) lane[i] = p[i];
        return _mm_loadu_ps(lane);
    }
    static void store_partial(float* p, Mask lanes, V v) {
        float lane[kLanes];
        _mm_storeu_ps(lane, v);
        for (size_t i = 0; i < lanes; ++i) p[i] = lane[i];
    }
};
#include "libs/nerva/gemm_tile.inc"
}  // namespace sse2

// GCC takes the instruction set of a region from `#pragma GCC target`; clang (the fuzzing builds) ignores
// that pragma and takes it from a target attribute applied to every function of the region.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif
namespace avx2 {
struct Isa {
    using V = __m256;
    using Mask = __m256i;
    static constexpr size_t kLanes = 8;
    static V zero() { return _mm256_setzero_ps(); }
    static V load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
    static V broadcast(const float* p) { return _mm256_broadcast_ss(p); }
    static V fma(V a, V b, V acc) { return _mm256_fmadd_ps(a, b, acc); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static Mask mask(size_t lanes) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(lanes)),
                                  _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    static V load_partial(const float* p, Mask m) { return _mm256_maskload_ps(p, m); }
    static void store_partial(float* p, Mask m, V v) { _mm256_maskstore_ps(p, m, v); }
};
#include "libs/nerva/gemm_tile.inc"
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
#endif
namespace avx512 {
struct Isa {
    using V = __m512;
    using Mask = __mmask16;
    static constexpr size_t kLanes = 16;
    static V zero() { return _mm512_setzero_ps(); }
    static V load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
    static V broadcast(const float* p) { return _mm512_set1_ps(*p); }
    static V fma(V a, V b, V acc) { return _mm512_fmadd_ps(a, b, acc); }
    static V add(V a, V b) { return _mm512_add_ps(a, b); }
    static Mask mask(size_t lanes) { return static_cast<Mask>((1U << lanes) - 1U); }
    static V load_partial(const float* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
    static void store_partial(float* p, Mask m, V v) { _mm512_mask_storeu_ps(p, m, v); }
};
#include "libs/nerva/gemm_tile.inc"
}  // namespace avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// c[0:mr, 0:nr] = (accumulate ? c : 0) + a[0:mr, 0:kc] x b[0:kc, 0:nr]; b and c have unit column stride.
using MicroKernel = void (*)(size_t mr, size_t nr, size_t kc, const float* a, std::ptrdiff_t a_rs,
                             std::ptrdiff_t a_cs, const float* b, std::ptrdiff_t b_rs, float* c,
                             std::ptrdiff_t c_rs, bool accumulate);

// c[0:n] = (accumulate ? c : 0) + a[0:k] x b[0:k, 0:n]; b and c have unit column stride.
using RowKernel = void (*)(size_t n, size_t k, const float* a, std::ptrdiff_t a_cs, const float* b,
                           std::ptrdiff_t b_rs, float* c, bool accumulate);

// ---- Blocked drivers: strips of kNr columns, tiles of kTileRows rows. ----

// Any strides: B is packed into a panel and C staged through a tile on the call stack whenever their
// columns are not unit-stride.
template <size_t kNr, MicroKernel kMicro>
void gemm_staged(const Problem& p) {
    alignas(64) float b_panel[kPanelFloats];
    alignas(64) float c_tile[kTileRows * kNr];
    const bool pack_b = p.b_cs != 1;
    const bool stage_c = p.c_cs != 1;
    // Without packing there is no panel to bound, so k is walked in one pass.
    const size_t kc_step = pack_b ? kPanelFloats / kNr : std::max<size_t>(p.k, 1);
    const bool one_panel = p.k <= kc_step;

    auto pack = [&](size_t q0, size_t kc, size_t j0, size_t nr) {
        for (size_t q = 0; q < kc; ++q) {
            const float* src = p.b + off(q0 + q, p.b_rs) + off(j0, p.b_cs);
            for (size_t j = 0; j < nr; ++j) b_panel[q * kNr + j] = src[off(j, p.b_cs)];
        }
    };

    for (size_t j0 = 0; j0 < p.n; j0 += kNr) {
        const size_t nr = std::min(kNr, p.n - j0);
        if (pack_b && one_panel) pack(0, p.k, j0, nr);
        for (size_t i0 = 0; i0 < p.m; i0 += kTileRows) {
            const size_t mr = std::min(kTileRows, p.m - i0);
            float* c = p.c + off(i0, p.c_rs) + off(j0, p.c_cs);
            float* tile = c;
            std::ptrdiff_t tile_rs = p.c_rs;
            if (stage_c) {
                tile = c_tile;
                tile_rs = kNr;
                if (p.accumulate) {
                    for (size_t r = 0; r < mr; ++r) {
                        for (size_t j = 0; j < nr; ++j)
                            c_tile[r * kNr + j] = c[off(r, p.c_rs) + off(j, p.c_cs)];
                    }
                }
            }
            size_t q0 = 0;
            do {
                const size_t kc = std::min(kc_step, p.k - q0);
                const float* panel = p.b + off(q0, p.b_rs) + off(j0, p.b_cs);
                std::ptrdiff_t panel_rs = p.b_rs;
                if (pack_b) {
                    if (!one_panel) pack(q0, kc, j0, nr);
                    panel = b_panel;
                    panel_rs = kNr;
                }
                kMicro(mr, nr, kc, p.a + off(i0, p.a_rs) + off(q0, p.a_cs), p.a_rs, p.a_cs, panel, panel_rs,
                       tile, tile_rs, p.accumulate || q0 > 0);
                q0 += kc;
            } while (q0 < p.k);
            if (stage_c) {
                for (size_t r = 0; r < mr; ++r) {
                    for (size_t j = 0; j < nr; ++j) c[off(r, p.c_rs) + off(j, p.c_cs)] = c_tile[r * kNr + j];
                }
            }
        }
    }
}

// Unit-stride B and C columns (the usual case) run straight through the micro-kernels. A single wide row
// goes to the row kernel; a narrow one stays in registers in the tile kernel, whose k-split hides the
// multiply-add latency that the row kernel's read-modify-write of C would expose.
template <size_t kNr, MicroKernel kMicro, RowKernel kRow>
void gemm_blocked(const Problem& p) {
    if (p.b_cs != 1 || p.c_cs != 1) return gemm_staged<kNr, kMicro>(p);
    if (p.m == 1 && p.n > 4 * kNr) return kRow(p.n, p.k, p.a, p.a_cs, p.b, p.b_rs, p.c, p.accumulate);
    for (size_t j0 = 0; j0 < p.n; j0 += kNr) {
        const size_t nr = std::min(kNr, p.n - j0);
        for (size_t i0 = 0; i0 < p.m; i0 += kTileRows) {
            kMicro(std::min(kTileRows, p.m - i0), nr, p.k, p.a + off(i0, p.a_rs), p.a_rs, p.a_cs, p.b + j0,
                   p.b_rs, p.c + off(i0, p.c_rs) + j0, p.c_rs, p.accumulate);
        }
    }
}

// Turns C = A x B into Cᵀ = Bᵀ x Aᵀ.
Problem transposed(const Problem& p) {
    return {.a = p.b,
            .a_rs = p.b_cs,
            .a_cs = p.b_rs,
            .b = p.a,
            .b_rs = p.a_cs,
            .b_cs = p.a_rs,
            .c = p.c,
            .c_rs = p.c_cs,
            .c_cs = p.c_rs,
            .m = p.n,
            .n = p.m,
            .k = p.k,
            .accumulate = p.accumulate};
}

// Reverses the column order of B and C together when C's columns run backwards, so that a
// reversed destination still gets unit-stride stores.
Problem forward_columns(Problem p) {
    if (p.c_cs < 0) {
        p.c += off(p.n - 1, p.c_cs);
        p.c_cs = -p.c_cs;
        p.b += off(p.n - 1, p.b_cs);
        p.b_cs = -p.b_cs;
    }
    return p;
}

// How well a problem fits the blocked driver: unit column strides in B and C avoid packing and staging.
int fit(const Problem& p) {
    return (p.b_cs == 1 ? 1 : 0) + (p.c_cs == 1 ? 1 : 0);
}

// Brings any stride combination into the orientation the blocked kernels handle best. Row and depth
// strides of either sign need no change: the kernels step through them with signed offsets.
Problem normalise(Problem p) {
    // Strides along a dimension of size one never step; give them the value the fast path wants.
    if (p.m == 1) p.a_rs = p.c_rs = 1;
    if (p.n == 1) p.b_cs = p.c_cs = 1;
    if (p.k == 1) p.a_cs = p.b_rs = 1;
    const Problem direct = forward_columns(p);
    if (fit(direct) == 2) return direct;
    const Problem flipped = forward_columns(transposed(p));
    return fit(flipped) > fit(direct) ? flipped : direct;
}

bool cpu_supports(GemmKernel kernel) {
    __builtin_cpu_init();
    switch (kernel) {
        case GemmKernel::Reference:
        case GemmKernel::Sse2:
            return true;
        case GemmKernel::Avx2Fma:
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case GemmKernel::Avx512F:
            return __builtin_cpu_supports("avx512f");
    }
    return false;
}

// Detected once at load time; the widest supported kernel was the fastest at every measured shape.
const bool kHaveAvx2Fma = cpu_supports(GemmKernel::Avx2Fma);
const bool kHaveAvx512F = cpu_supports(GemmKernel::Avx512F);

}  // namespace

bool gemm_kernel_supported(GemmKernel kernel) {
    switch (kernel) {
        case GemmKernel::Avx2Fma:
            return kHaveAvx2Fma;
        case GemmKernel::Avx512F:
            return kHaveAvx512F;
        case GemmKernel::Reference:
        case GemmKernel::Sse2:
            return true;
    }
    return false;
}

GemmKernel gemm_default_kernel() {
    if (kHaveAvx512F) return GemmKernel::Avx512F;
    return kHaveAvx2Fma ? GemmKernel::Avx2Fma : GemmKernel::Sse2;
}

void gemm_with(GemmKernel kernel, const ConstMatrix& a, const ConstMatrix& b, const MutMatrix& c,
               GemmMode mode) {
    ZAV_CHECK(a.rows == c.rows && a.cols == b.rows && b.cols == c.cols, "gemm operand shapes do not match");
    ZAV_CHECK(gemm_kernel_supported(kernel), "gemm kernel not supported by this processor");
    if (c.rows == 0 || c.cols == 0) return;
    const Problem p{.a = a.data,
                    .a_rs = a.row_stride,
                    .a_cs = a.col_stride,
                    .b = b.data,
                    .b_rs = b.row_stride,
                    .b_cs = b.col_stride,
                    .c = c.data,
                    .c_rs = c.row_stride,
                    .c_cs = c.col_stride,
                    .m = c.rows,
                    .n = c.cols,
                    .k = a.cols,
                    .accumulate = mode == GemmMode::Accumulate};
    switch (kernel) {
        case GemmKernel::Reference:
            return gemm_reference(p);
        case GemmKernel::Sse2:
            return gemm_blocked<sse2::kTileCols, sse2::micro_tile, sse2::row_product>(normalise(p));
        case GemmKernel::Avx2Fma:
            return gemm_blocked<avx2::kTileCols, avx2::micro_tile, avx2::row_product>(normalise(p));
        case GemmKernel::Avx512F:
            return gemm_blocked<avx512::kTileCols, avx512::micro_tile, avx512::row_product>(normalise(p));
    }
}

void gemm(const ConstMatrix& a, const ConstMatrix& b, const MutMatrix& c, GemmMode mode) {
    gemm_with(gemm_default_kernel(), a, b, c, mode);
}

}  // namespace nerva
