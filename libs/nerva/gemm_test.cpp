/*
 * Checks the gemm kernels against the reference triple loop over many shapes and memory layouts.
 * Placed puts each operand in a buffer under one of nine stride layouts and fills the cells
 * outside the view with a sentinel. Operands get NaN there, so a stray read spoils the result;
 * destinations get 777, so a stray write shows. check_against_reference runs the reference into a
 * row-major result and the tested kernel into the chosen layout, in both modes. It compares the
 * two with a relative tolerance and confirms the gap cells are unchanged. Further tests cover
 * empty dimensions, the default kernel, heap allocation and the shape check.
 */
#include "libs/nerva/gemm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace nerva {
namespace {

// How a rows x cols matrix sits in its buffer.
enum class MatrixLayout {
    RowMajor,
    ColMajor,
    // A row stride of C + 3 leaves three gap cells after each row.
    PaddedRows,
    // A column stride of R + 2 leaves two gap cells after each column.
    PaddedCols,
    // A column stride of 2 puts a gap cell between neighbouring elements, and the row stride 2C +
    // 1 adds one more gap after each row.
    StridedCols,
    // The Neg layouts step backwards from data along rows, columns or both, so their elements sit
    // below data in the buffer.
    NegRows,
    NegCols,
    NegBoth,
    NegColMajor
};

// All nine layouts, iterated over for each operand.
constexpr MatrixLayout kLayouts[] = {
    MatrixLayout::RowMajor,   MatrixLayout::ColMajor,    MatrixLayout::PaddedRows,
    MatrixLayout::PaddedCols, MatrixLayout::StridedCols, MatrixLayout::NegRows,
    MatrixLayout::NegCols,    MatrixLayout::NegBoth,     MatrixLayout::NegColMajor};

const char* name_of(MatrixLayout layout) {
    switch (layout) {
        case MatrixLayout::RowMajor:
            return "row-major";
        case MatrixLayout::ColMajor:
            return "col-major";
        case MatrixLayout::PaddedRows:
            return "padded rows";
        case MatrixLayout::PaddedCols:
            return "padded cols";
        case MatrixLayout::StridedCols:
            return "strided cols";
        case MatrixLayout::NegRows:
            return "negative rows";
        case MatrixLayout::NegCols:
            return "negative cols";
        case MatrixLayout::NegBoth:
            return "negative both";
        case MatrixLayout::NegColMajor:
            return "negative col-major";
    }
    return "?";
}

// A matrix placed in a buffer whose gaps hold `gap`, so reads or writes outside the view show.
struct Placed {
    std::vector<float> buffer;
    float* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    std::ptrdiff_t rs = 0;
    std::ptrdiff_t cs = 0;

    Placed(const std::vector<float>& values, size_t r, size_t c, MatrixLayout layout, float gap)
        : rows(r), cols(c) {
        // R and C are at least 1, so the strides stay non-zero for an empty dimension. For
        // example, a 2 x 0 matrix in RowMajor still gets rs = 1.
        const auto R = static_cast<std::ptrdiff_t>(std::max<size_t>(r, 1));
        const auto C = static_cast<std::ptrdiff_t>(std::max<size_t>(c, 1));
        switch (layout) {
            case MatrixLayout::RowMajor:
                rs = C, cs = 1;
                break;
            case MatrixLayout::ColMajor:
                rs = 1, cs = R;
                break;
            case MatrixLayout::PaddedRows:
                rs = C + 3, cs = 1;
                break;
            case MatrixLayout::PaddedCols:
                rs = 1, cs = R + 2;
                break;
            case MatrixLayout::StridedCols:
                rs = 2 * C + 1, cs = 2;
                break;
            case MatrixLayout::NegRows:
                rs = -C, cs = 1;
                break;
            case MatrixLayout::NegCols:
                rs = C, cs = -1;
                break;
            case MatrixLayout::NegBoth:
                rs = -C, cs = -1;
                break;
            case MatrixLayout::NegColMajor:
                rs = -1, cs = -R;
                break;
        }
        // lo and hi are the lowest and highest offsets from data that any element reaches. For a 2
        // x 3 NegBoth matrix, rs = -3 and cs = -1, so lo = -3 - 2 = -5 and hi = 0, a span of 6
        // cells.
        const std::ptrdiff_t lo =
            std::min<std::ptrdiff_t>(0, (R - 1) * rs) + std::min<std::ptrdiff_t>(0, (C - 1) * cs);
        const std::ptrdiff_t hi =
            std::max<std::ptrdiff_t>(0, (R - 1) * rs) + std::max<std::ptrdiff_t>(0, (C - 1) * cs);
        // The buffer holds the span of hi - lo + 1 cells plus four gap cells on each side.
        buffer.assign(static_cast<size_t>(hi - lo + 1) + 8, gap);
        // Places the lowest element at index 4. With lo = -5, data lands at buffer index 9.
        data = buffer.data() + 4 - lo;
        for (size_t i = 0; i < r; ++i) {
            for (size_t j = 0; j < c; ++j) at(i, j) = values[i * c + j];
        }
    }
    // A copy would duplicate the buffer but keep a data pointer into the source's buffer.
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;

    float& at(size_t i, size_t j) {
        return data[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j) * cs];
    }
    ConstMatrix in() const { return {data, rows, cols, rs, cs}; }
    // The view is writable even through a const Placed, because data is a non-const pointer.
    MutMatrix out() const { return {data, rows, cols, rs, cs}; }
    // Values come out in row-major order whatever the layout, so results from different layouts
    // compare directly.
    std::vector<float> values() {
        std::vector<float> v;
        for (size_t i = 0; i < rows; ++i) {
            for (size_t j = 0; j < cols; ++j) v.push_back(at(i, j));
        }
        return v;
    }
    // Buffer cells outside the view.
    std::vector<float> gaps() {
        // Every view cell is zeroed in the copy, so two snapshots can differ only in gap cells.
        std::vector<float> copy = buffer;
        for (size_t i = 0; i < rows; ++i) {
            for (size_t j = 0; j < cols; ++j) copy[static_cast<size_t>(&at(i, j) - buffer.data())] = 0.0f;
        }
        return copy;
    }
};

// A fixed seed always gives the same sequence, with values uniform in [-1, 1).
std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

std::vector<GemmKernel> fast_kernels() {
    // Sse2 is always tested; the wider kernels are added only when this processor supports them.
    std::vector<GemmKernel> kernels = {GemmKernel::Sse2};
    for (GemmKernel wide : {GemmKernel::Avx2Fma, GemmKernel::Avx512F}) {
        if (gemm_kernel_supported(wide)) kernels.push_back(wide);
    }
    return kernels;
}

const char* name_of(GemmKernel kernel) {
    switch (kernel) {
        case GemmKernel::Reference:
            return "reference";
        case GemmKernel::Sse2:
            return "sse2";
        case GemmKernel::Avx2Fma:
            return "avx2-fma";
        case GemmKernel::Avx512F:
            return "avx512f";
    }
    return "?";
}

// max |a - b| <= tolerance · max(|b|, 1).
::testing::AssertionResult close(const std::vector<float>& got, const std::vector<float>& want,
                                 double tolerance) {
    // scale starts at 1, so small results are held to an absolute tolerance. If the largest wanted
    // magnitude is 40, the allowed error is 40 · tolerance.
    double scale = 1.0;
    for (float w : want) scale = std::max(scale, std::fabs(static_cast<double>(w)));
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs(static_cast<double>(got[i]) - static_cast<double>(want[i]));
        // The negated form fails on a NaN error too, which a plain err > limit test would let
        // through.
        if (!(err <= tolerance * scale)) {
            return ::testing::AssertionFailure()
                   << "element " << i << ": got " << got[i] << ", want " << want[i];
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(GemmReference, MatchesHandComputedProduct) {
    // [1 2 3; 4 5 6] x [7 8; 9 10; 11 12] = [58 64; 139 154]
    const std::vector<float> a = {1, 2, 3, 4, 5, 6};
    const std::vector<float> b = {7, 8, 9, 10, 11, 12};
    for (MatrixLayout la : kLayouts) {
        for (MatrixLayout lc : kLayouts) {
            SCOPED_TRACE(std::string(name_of(la)) + " / " + name_of(lc));
            // A goes through every layout with NaN gaps. C starts at -1, so overwrite mode must
            // replace those values, not add to them.
            const Placed pa(a, 2, 3, la, NAN);
            const Placed pb(b, 3, 2, MatrixLayout::RowMajor, NAN);
            Placed pc(std::vector<float>(4, -1.0f), 2, 2, lc, 777.0f);
            gemm_with(GemmKernel::Reference, pa.in(), pb.in(), pc.out());
            EXPECT_EQ(pc.values(), (std::vector<float>{58, 64, 139, 154}));
            gemm_with(GemmKernel::Reference, pa.in(), pb.in(), pc.out(), GemmMode::Accumulate);
            // Accumulate adds the same product to the previous result, doubling 58, 64, 139 and
            // 154.
            EXPECT_EQ(pc.values(), (std::vector<float>{116, 128, 278, 308}));
        }
    }
}

struct Shape {
    size_t m, k, n;
};

// Checks one kernel against the reference for one shape and one layout per operand, in both modes.
void check_against_reference(GemmKernel kernel, const Shape& s, MatrixLayout la, MatrixLayout lb,
                             MatrixLayout lc, uint32_t seed) {
    // The seeds seed, seed + 1 and seed + 2 give different data for A, B and the initial C.
    const std::vector<float> a = random_values(s.m * s.k, seed);
    const std::vector<float> b = random_values(s.k * s.n, seed + 1);
    const std::vector<float> c0 = random_values(s.m * s.n, seed + 2);
    const Placed pa(a, s.m, s.k, la, NAN);
    const Placed pb(b, s.k, s.n, lb, NAN);
    for (GemmMode mode : {GemmMode::Overwrite, GemmMode::Accumulate}) {
        SCOPED_TRACE(mode == GemmMode::Overwrite ? "overwrite" : "accumulate");
        // The reference writes a row-major result with zero gaps; only its values are compared.
        Placed want(c0, s.m, s.n, MatrixLayout::RowMajor, 0.0f);
        gemm_with(GemmKernel::Reference, pa.in(), pb.in(), want.out(), mode);
        // Each mode starts again from c0, so accumulate begins from the same C as the reference.
        Placed got(c0, s.m, s.n, lc, 777.0f);
        const std::vector<float> gaps_before = got.gaps();
        gemm_with(kernel, pa.in(), pb.in(), got.out(), mode);
        EXPECT_TRUE(close(got.values(), want.values(), 1e-5));
        EXPECT_EQ(got.gaps(), gaps_before) << "wrote outside the destination view";
    }
}

TEST(Gemm, FastKernelsMatchReferenceOverOddShapesAndAllLayouts) {
    // The sizes straddle the 6-row tile and the 4-, 8- and 16-lane vector widths, and include
    // single rows, a single column, a depth of one and the trivial 1 x 1 x 1 case.
    const std::vector<Shape> shapes = {{1, 1, 1},   {5, 7, 11}, {13, 11, 7}, {6, 16, 16}, {7, 17, 33},
                                       {11, 5, 13}, {2, 3, 17}, {1, 13, 5},  {9, 1, 5}};
    // The seed moves on for each case, so every shape and layout combination gets fresh data.
    uint32_t seed = 1;
    for (GemmKernel kernel : fast_kernels()) {
        for (const Shape& s : shapes) {
            for (MatrixLayout la : kLayouts) {
                for (MatrixLayout lb : kLayouts) {
                    for (MatrixLayout lc : kLayouts) {
                        SCOPED_TRACE(std::string(name_of(kernel)) + " " + std::to_string(s.m) + "x" +
                                     std::to_string(s.k) + "x" + std::to_string(s.n) + " a " + name_of(la) +
                                     ", b " + name_of(lb) + ", c " + name_of(lc));
                        check_against_reference(kernel, s, la, lb, lc, seed++);
                        // Up to 9 shapes × 729 layout triples (6561 cases) run per kernel, so the
                        // test stops at the first failure.
                        if (HasFailure()) return;
                    }
                }
            }
        }
    }
}

TEST(Gemm, FastKernelsMatchReferenceAtStreamingShapes) {
    // Batch-1 shapes of the networks: a GRU step, a grouped linear, an im2col convolution, a tall
    // depth that crosses the packed-panel depth, and a 1 x 1 convolution on a single bin.
    // Single rows wider than four tiles take the row kernel; {1, 37, 203}, {1, 2, 150} and {1, 7, 131}
    // leave a partial vector and a final pass of one, two or three B rows for every instruction set.
    const std::vector<Shape> shapes = {{1, 256, 768}, {1, 32, 32},  {64, 192, 32}, {3, 600, 20},
                                       {64, 64, 1},   {1, 37, 203}, {1, 2, 150},   {1, 7, 131}};
    // Four triples: all row-major, all column-major, and two that mix padding, gaps and negative
    // strides.
    const std::vector<std::array<MatrixLayout, 3>> layouts = {
        {MatrixLayout::RowMajor, MatrixLayout::RowMajor, MatrixLayout::RowMajor},
        {MatrixLayout::ColMajor, MatrixLayout::ColMajor, MatrixLayout::ColMajor},
        {MatrixLayout::PaddedRows, MatrixLayout::StridedCols, MatrixLayout::NegCols},
        {MatrixLayout::NegBoth, MatrixLayout::NegColMajor, MatrixLayout::PaddedCols},
    };
    uint32_t seed = 1000;
    for (GemmKernel kernel : fast_kernels()) {
        for (const Shape& s : shapes) {
            for (const auto& [la, lb, lc] : layouts) {
                SCOPED_TRACE(std::string(name_of(kernel)) + " " + std::to_string(s.m) + "x" +
                             std::to_string(s.k) + "x" + std::to_string(s.n) + " a " + name_of(la) + ", b " +
                             name_of(lb) + ", c " + name_of(lc));
                check_against_reference(kernel, s, la, lb, lc, seed++);
            }
        }
    }
}

TEST(Gemm, EmptyDimensions) {
    std::vector<GemmKernel> kernels = fast_kernels();
    kernels.push_back(GemmKernel::Reference);
    for (GemmKernel kernel : kernels) {
        // k = 0: the product is zero, so overwrite clears and accumulate keeps (tile and row kernels).
        for (const Shape& s : {Shape{2, 0, 3}, Shape{1, 0, 200}}) {
            SCOPED_TRACE(std::string(name_of(kernel)) + " n = " + std::to_string(s.n));
            Placed c(std::vector<float>(s.m * s.n, 5.0f), s.m, s.n, MatrixLayout::RowMajor, 777.0f);
            // A has no columns and B no rows; Placed still gives each a buffer of gap cells.
            const Placed a(std::vector<float>{}, s.m, 0, MatrixLayout::RowMajor, NAN);
            const Placed b(std::vector<float>{}, 0, s.n, MatrixLayout::RowMajor, NAN);
            gemm_with(kernel, a.in(), b.in(), c.out(), GemmMode::Accumulate);
            EXPECT_EQ(c.values(), std::vector<float>(s.m * s.n, 5.0f));
            gemm_with(kernel, a.in(), b.in(), c.out());
            EXPECT_EQ(c.values(), std::vector<float>(s.m * s.n, 0.0f));
        }
        // m = 0 or n = 0: nothing to write.
        const Placed a2(random_values(6, 3), 2, 3, MatrixLayout::RowMajor, NAN);
        const Placed b0(std::vector<float>{}, 3, 0, MatrixLayout::RowMajor, NAN);
        Placed c0(std::vector<float>{}, 2, 0, MatrixLayout::RowMajor, 777.0f);
        // The whole buffer is compared, so any write at all, even into the gap, fails the test.
        const std::vector<float> before = c0.buffer;
        gemm_with(kernel, a2.in(), b0.in(), c0.out());
        EXPECT_EQ(c0.buffer, before);
    }
}

TEST(Gemm, DefaultKernelIsTheWidestSupported) {
    EXPECT_TRUE(gemm_kernel_supported(GemmKernel::Reference));
    EXPECT_TRUE(gemm_kernel_supported(GemmKernel::Sse2));
    // The same order gemm_default_kernel uses: AVX-512F first, then AVX2/FMA, then SSE2.
    const GemmKernel expected = gemm_kernel_supported(GemmKernel::Avx512F)   ? GemmKernel::Avx512F
                                : gemm_kernel_supported(GemmKernel::Avx2Fma) ? GemmKernel::Avx2Fma
                                                                             : GemmKernel::Sse2;
    EXPECT_EQ(gemm_default_kernel(), expected);
}

TEST(Gemm, AllocatesNothing) {
    // All three operands are non-contiguous, with a depth of 300, so the kernels cannot just walk
    // plain rows.
    const Placed a(random_values(7 * 300, 1), 7, 300, MatrixLayout::ColMajor, NAN);
    const Placed b(random_values(300 * 19, 2), 300, 19, MatrixLayout::StridedCols, NAN);
    Placed c(random_values(7 * 19, 3), 7, 19, MatrixLayout::PaddedCols, 0.0f);
    const std::vector<GemmKernel> kernels = fast_kernels();
    // The scope opens after the operands are built, so only allocations by the gemm calls are
    // counted.
    zav::testing::AllocationScope scope;
    for (GemmKernel kernel : kernels) {
        gemm_with(kernel, a.in(), b.in(), c.out());
        gemm_with(kernel, a.in(), b.in(), c.out(), GemmMode::Accumulate);
    }
    gemm(a.in(), b.in(), c.out());
    EXPECT_EQ(scope.count(), 0u);
}

TEST(GemmDeathTest, MismatchedShapesStop) {
    const Placed a(random_values(6, 1), 2, 3, MatrixLayout::RowMajor, NAN);
    // A has 3 columns but B has 4 rows, so the shape check stops the process with its message.
    const Placed b(random_values(8, 2), 4, 2, MatrixLayout::RowMajor, NAN);
    Placed c(random_values(4, 3), 2, 2, MatrixLayout::RowMajor, 0.0f);
    EXPECT_DEATH(gemm(a.in(), b.in(), c.out()), "gemm operand shapes do not match");
}

}  // namespace
}  // namespace nerva
