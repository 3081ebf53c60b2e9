/*
 * Tensor operations fall into three groups. View, reshape, flatten, unflatten, unsqueeze and
 * squeeze only rewrite shape and strides over the same memory; all but view move the tensor
 * through with_layout, so its storage and ownership travel with the result. Permute, transpose,
 * concat and pad allocate their result with arenas.stack_tensor and fill it, while copy, matmul
 * and softmax work on memory the caller supplies. A failed input with null data makes each
 * operation return a failed tensor of the output shape or do nothing, so a forward pass keeps
 * going.
 */
#include "libs/nerva/tensor_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "libs/base/check.h"
#include "libs/nerva/strided.h"
#include "libs/nerva/tensor_access.h"

namespace nerva {
namespace {

// Gives `t` a new logical shape and strides over the same memory.
Tensor with_layout(Tensor t, std::span<const size_t> shape, std::span<const std::ptrdiff_t> strides) {
    // Takes the tensor by value, so the result keeps its storage, owner and slot index and only
    // the layout changes.
    const size_t ndim = shape.size();
    ZAV_CHECK(ndim >= 1 && ndim <= kMaxDims, "a tensor has 1 to 4 dimensions");
    Slots slots{1, 1, 1, 1};
    SlotStrides slot_strides{};
    for (size_t k = 0; k < ndim; ++k) {
        slots[kMaxDims - ndim + k] = shape[k];
        slot_strides[kMaxDims - ndim + k] = strides[k];
    }
    // Leading slots have size 1, so their stride never steps; keep it consistent with the outermost one.
    for (size_t s = kMaxDims - ndim; s-- > 0;) {
        // Each leading stride becomes the one just inside it times that slot's size: shape {3, 5}
        // with strides {5, 1} gives slot strides {15, 15, 5, 1}.
        slot_strides[s] = slot_strides[s + 1] * static_cast<std::ptrdiff_t>(slots[s + 1]);
    }
    float* data = t.data();
    const size_t len = t.len();
    TensorAccess::relayout(t, data, len, ndim, slots, slot_strides);
    return t;
}

// Logical shape and strides of a tensor as fixed arrays plus a count.
struct Layout {
    std::array<size_t, kMaxDims> shape{};
    std::array<std::ptrdiff_t, kMaxDims> strides{};
    size_t ndim = 0;

    // Copies the logical sizes and strides so the operations below can edit them before calling
    // with_layout.
    explicit Layout(const Tensor& t) : ndim(t.ndim()) {
        for (size_t k = 0; k < ndim; ++k) {
            shape[k] = t.dim(k);
            strides[k] = t.stride(k);
        }
    }
    std::span<const size_t> shape_span() const { return {shape.data(), ndim}; }
    std::span<const std::ptrdiff_t> stride_span() const { return {strides.data(), ndim}; }
};

size_t resolve_dim(int64_t dim, size_t ndim) {
    // A negative dim selects the last dimension: -1 with three dimensions gives 2.
    const int64_t resolved = dim < 0 ? static_cast<int64_t>(ndim) - 1 : dim;
    ZAV_CHECK(resolved >= 0 && static_cast<size_t>(resolved) < ndim, "dimension index out of range");
    return static_cast<size_t>(resolved);
}

}  // namespace

// Narrows each dimension to its range without copying. Strides are kept, the data pointer moves by
// start times stride, and the result is Borrowed, so it must not outlive t.
Tensor view(const Tensor& t, std::span<const Range> ranges) {
    ZAV_CHECK(ranges.size() == t.ndim(), "one range per dimension");
    Slots slots = t.slots();
    std::ptrdiff_t offset = 0;
    for (size_t k = 0; k < t.ndim(); ++k) {
        const size_t slot = kMaxDims - t.ndim() + k;
        const auto size = static_cast<int64_t>(slots[slot]);
        int64_t start = ranges[k].start;
        int64_t end = ranges[k].end;
        // Negative starts and ends count from the end, and kEnd means the full size. On a
        // dimension of 10, {-3, kEnd} becomes 7 to 10: size 3, offset 7 times the stride.
        if (start < 0) start += size;
        if (end == kEnd) {
            end = size;
        } else if (end < 0) {
            end += size;
        }
        ZAV_CHECK(start >= 0 && start <= end && end <= size, "view range out of bounds");
        slots[slot] = static_cast<size_t>(end - start);
        offset += start * t.slot_strides()[slot];
    }
    float* data = t.ok() ? t.data() + offset : nullptr;
    // The view's len is what remains of t's len after the offset, clamped at 0.
    const std::ptrdiff_t len =
        t.ok() ? std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(t.len()) - offset, 0) : 0;
    return TensorAccess::make(Storage::Borrowed, data, static_cast<size_t>(len), t.ndim(), slots,
                              t.slot_strides(), nullptr, 0);
}

Tensor view(const Tensor& t, std::initializer_list<Range> ranges) {
    return view(t, std::span<const Range>(ranges.begin(), ranges.size()));
}

// target gives all four slots directly, so the result always has four dimensions, and at most one
// -1 is inferred from numel. With 24 elements and {1, -1, 2, 3}, the known product is 6, so the
// wildcard becomes 4.
Tensor reshape(Tensor t, const std::array<int64_t, 4>& target) {
    int wildcard = -1;
    size_t known = 1;
    for (int k = 3; k >= 0; --k) {
        ZAV_CHECK(target[k] >= -1, "Invalid reshape input");
        if (target[k] == -1) {
            ZAV_CHECK(wildcard < 0, "Cannot have multiple wildcards in reshape");
            wildcard = k;
        } else {
            known *= static_cast<size_t>(target[k]);
        }
    }
    std::array<size_t, 4> shape{};
    // The wildcard slot holds 0 until it is inferred just below.
    for (size_t k = 0; k < 4; ++k) shape[k] = target[k] < 0 ? 0 : static_cast<size_t>(target[k]);
    if (wildcard >= 0) {
        ZAV_CHECK(known != 0, "reshape cannot infer a size next to a zero-sized dimension");
        shape[static_cast<size_t>(wildcard)] = t.numel() / known;
    }
    ZAV_CHECK(t.is_contiguous(), "reshape needs a contiguous tensor");
    // A failed tensor has no memory to bound, so only ok tensors are checked against len.
    ZAV_CHECK(!t.ok() || shape[0] * shape[1] * shape[2] * shape[3] <= t.len(),
              "reshape beyond the tensor's memory");
    const Slots slots{shape[0], shape[1], shape[2], shape[3]};
    const SlotStrides strides = contiguous_strides(slots);
    return with_layout(std::move(t), slots, strides);
}

// Merges dimensions first through the last into one. For shape {2, 3, 4} with strides {12, 4, 1}
// and first 1, the innermost dimension gives size 4 and stride 1. The next must have stride 4 * 1
// = 4, which it does, so the result is {2, 12} with strides {12, 1}.
Tensor flatten(Tensor t, size_t first) {
    ZAV_CHECK(first < t.ndim(), "dimension index out of range");
    Layout in(t);
    // The merged dimensions must step through memory as one run; their innermost non-trivial stride
    // becomes the stride of the merged dimension.
    size_t merged = 1;
    std::ptrdiff_t merged_stride = 1;
    bool inner_found = false;
    std::ptrdiff_t expected = 0;
    for (size_t k = in.ndim; k-- > first;) {
        merged *= in.shape[k];
        // Size-1 dimensions are never stepped, so their strides are neither used nor checked.
        if (in.shape[k] == 1) continue;
        if (!inner_found) {
            inner_found = true;
            merged_stride = in.strides[k];
        } else {
            ZAV_CHECK(in.strides[k] == expected, "flatten needs the merged dimensions contiguous");
        }
        expected = in.strides[k] * static_cast<std::ptrdiff_t>(in.shape[k]);
    }
    in.shape[first] = merged;
    in.strides[first] = merged_stride;
    in.ndim = first + 1;
    return with_layout(std::move(t), in.shape_span(), in.stride_span());
}

// Splits one dimension into sizes whose product is its size. The innermost part keeps the old
// stride, and each outer part multiplies it by the sizes inside. Shape {2, 12} with strides {12,
// 1}, dim 1 and sizes {3, 4} gives {2, 3, 4} with strides {12, 4, 1}.
Tensor unflatten(Tensor t, size_t dim, std::span<const size_t> sizes) {
    ZAV_CHECK(dim < t.ndim(), "dimension index out of range");
    ZAV_CHECK(!sizes.empty() && t.ndim() - 1 + sizes.size() <= kMaxDims, "a tensor has 1 to 4 dimensions");
    size_t product = 1;
    for (size_t s : sizes) product *= s;
    ZAV_CHECK(product == t.dim(dim), "unflatten sizes must multiply to the dimension's size");
    const Layout in(t);
    std::array<size_t, kMaxDims> shape{};
    std::array<std::ptrdiff_t, kMaxDims> strides{};
    size_t n = 0;
    for (size_t k = 0; k < dim; ++k, ++n) {
        shape[n] = in.shape[k];
        strides[n] = in.strides[k];
    }
    std::ptrdiff_t step = in.strides[dim];
    for (size_t i = sizes.size(); i-- > 0;) {
        shape[n + i] = sizes[i];
        strides[n + i] = step;
        step *= static_cast<std::ptrdiff_t>(sizes[i]);
    }
    n += sizes.size();
    for (size_t k = dim + 1; k < in.ndim; ++k, ++n) {
        shape[n] = in.shape[k];
        strides[n] = in.strides[k];
    }
    return with_layout(std::move(t), std::span<const size_t>(shape.data(), n),
                       std::span<const std::ptrdiff_t>(strides.data(), n));
}

Tensor unflatten(Tensor t, size_t dim, std::initializer_list<size_t> sizes) {
    return unflatten(std::move(t), dim, std::span<const size_t>(sizes.begin(), sizes.size()));
}

// Inserts a size-1 dimension at position, where position equal to ndim appends. Its stride is
// never stepped, so it gets what a contiguous layout would have: size times stride of the
// dimension it precedes, or 1 at the end.
Tensor unsqueeze(Tensor t, size_t position) {
    ZAV_CHECK(t.ndim() < kMaxDims, "a tensor has 1 to 4 dimensions");
    ZAV_CHECK(position <= t.ndim(), "dimension index out of range");
    const Layout in(t);
    std::array<size_t, kMaxDims> shape{};
    std::array<std::ptrdiff_t, kMaxDims> strides{};
    for (size_t k = 0, n = 0; n <= in.ndim; ++n) {
        if (n == position) {
            shape[n] = 1;
            strides[n] = position < in.ndim
                             ? in.strides[position] * static_cast<std::ptrdiff_t>(in.shape[position])
                             : 1;
        } else {
            shape[n] = in.shape[k];
            strides[n] = in.strides[k];
            ++k;
        }
    }
    return with_layout(std::move(t), std::span<const size_t>(shape.data(), in.ndim + 1),
                       std::span<const std::ptrdiff_t>(strides.data(), in.ndim + 1));
}

// Drops the dimension resolve_dim picks and keeps the rest in order; only sizes and strides are
// copied, and memory is untouched.
Tensor squeeze(Tensor t, int64_t position) {
    ZAV_CHECK(t.ndim() >= 2, "a tensor has 1 to 4 dimensions");
    const size_t removed = resolve_dim(position, t.ndim());
    const Layout in(t);
    std::array<size_t, kMaxDims> shape{};
    std::array<std::ptrdiff_t, kMaxDims> strides{};
    for (size_t k = 0, n = 0; k < in.ndim; ++k) {
        if (k == removed) continue;
        shape[n] = in.shape[k];
        strides[n] = in.strides[k];
        ++n;
    }
    return with_layout(std::move(t), std::span<const size_t>(shape.data(), in.ndim - 1),
                       std::span<const std::ptrdiff_t>(strides.data(), in.ndim - 1));
}

// Builds the permuted shape and strides, checks that order names each dimension once, and copies
// into a fresh contiguous stack tensor.
Tensor permute(const Tensor& t, std::span<const size_t> order, Arenas& arenas) {
    ZAV_CHECK(order.size() == t.ndim(), "permute needs one order entry per dimension");
    const Layout in(t);
    Layout out(t);
    unsigned seen = 0;
    for (size_t k = 0; k < in.ndim; ++k) {
        ZAV_CHECK(order[k] < kMaxDims && order[k] < in.ndim, "permute order entry out of range");
        // Bit k of seen marks dimension k as used, so a repeat is caught: order {1, 1} fails on
        // its second entry.
        ZAV_CHECK((seen >> order[k] & 1U) == 0, "permute order repeats a dimension");
        seen |= 1U << order[k];
        out.shape[k] = in.shape[order[k]];
        out.strides[k] = in.strides[order[k]];
    }
    Tensor result = arenas.stack_tensor(out.shape_span());
    // The source read through permuted strides is the result's element order.
    const Tensor source = with_layout(t.borrow(), out.shape_span(), out.stride_span());
    // copy reads source through the permuted strides. For order {1, 0} on a 2x3 row-major tensor
    // it walks down columns, writing a contiguous 3x2 result.
    copy(source, result);
    // For a failed t, copy has done nothing; the stack result is dropped, which releases its slot,
    // and a failed tensor is returned.
    if (!t.ok()) return Tensor::failed(out.shape_span());
    return result;
}

Tensor permute(const Tensor& t, std::initializer_list<size_t> order, Arenas& arenas) {
    return permute(t, std::span<const size_t>(order.begin(), order.size()), arenas);
}

Tensor transpose(const Tensor& t, size_t dim1, size_t dim2, Arenas& arenas) {
    ZAV_CHECK(dim1 != dim2, "dim1 and dim2 must be different");
    ZAV_CHECK(dim1 < t.ndim() && dim2 < t.ndim(), "dimension index out of range");
    // Starts from the identity order, swaps the two dimensions and passes the first ndim entries.
    std::array<size_t, kMaxDims> order{0, 1, 2, 3};
    std::swap(order[dim1], order[dim2]);
    return permute(t, std::span<const size_t>(order.data(), t.ndim()), arenas);
}

// Joins two contiguous tensors along d. outer is the product of the dimensions before d, and each
// of its indices contributes a's block and then b's. For a {2, 3, 4} and b {2, 5, 4} on dim 1,
// outer is 2 and the blocks are 12 and 20 floats, so the result {2, 8, 4} holds a0, b0, a1, b1.
Tensor concat(const Tensor& a, const Tensor& b, int64_t dim, Arenas& arenas) {
    ZAV_CHECK(a.ndim() == b.ndim(), "concat needs tensors of equal dimension count");
    const size_t d = resolve_dim(dim, a.ndim());
    ZAV_CHECK(a.is_contiguous() && b.is_contiguous(), "concat needs contiguous inputs");
    Layout out(a);
    size_t outer = 1;
    for (size_t k = 0; k < a.ndim(); ++k) {
        if (k == d) continue;
        ZAV_CHECK(a.dim(k) == b.dim(k), "concat shapes differ outside the joined dimension");
        if (k < d) outer *= a.dim(k);
    }
    out.shape[d] = a.dim(d) + b.dim(d);
    Tensor result = arenas.stack_tensor(out.shape_span());
    if (!all_ok(a, b, result)) return Tensor::failed(out.shape_span());
    // For every index of the dimensions before `d`: a's block, then b's block.
    const size_t a_block = outer == 0 ? 0 : a.numel() / outer;
    const size_t b_block = outer == 0 ? 0 : b.numel() / outer;
    float* dst = result.data();
    for (size_t o = 0; o < outer; ++o) {
        std::memcpy(dst, a.data() + o * a_block, a_block * sizeof(float));
        dst += a_block;
        std::memcpy(dst, b.data() + o * b_block, b_block * sizeof(float));
        dst += b_block;
    }
    return result;
}

// left and right widen the last dimension, top and bottom the second-last. The result is
// zero-filled and t is copied into the interior view, so a 2x3 tensor with left 1 and right 2
// becomes 2x6 with the data in columns 1 to 3.
Tensor pad(const Tensor& t, size_t left, size_t right, size_t top, size_t bottom, Arenas& arenas) {
    ZAV_CHECK(t.ndim() >= 2 || top + bottom == 0, "padding the second-last dimension needs two dimensions");
    Layout out(t);
    const size_t last = t.ndim() - 1;
    out.shape[last] += left + right;
    if (t.ndim() >= 2) out.shape[last - 1] += top + bottom;
    Tensor result = arenas.stack_tensor(out.shape_span());
    if (!all_ok(t, result)) return Tensor::failed(out.shape_span());
    std::memset(result.data(), 0, result.numel() * sizeof(float));
    std::array<Range, kMaxDims> interior{};
    // Dimensions before the last two are copied whole.
    for (size_t k = 0; k < t.ndim(); ++k) interior[k] = {0, kEnd};
    interior[last] = {static_cast<int64_t>(left), static_cast<int64_t>(left + t.dim(last))};
    if (t.ndim() >= 2)
        interior[last - 1] = {static_cast<int64_t>(top), static_cast<int64_t>(top + t.dim(last - 1))};
    copy(t, view(result, std::span<const Range>(interior.data(), t.ndim())));
    return result;
}

// Shapes are compared as slots, so {3} and {1, 3} count as equal. Two contiguous tensors are
// copied with one memcpy. Any other layout goes element by element through both stride sets, which
// also covers negative strides.
void copy(const Tensor& source, const Tensor& destination) {
    ZAV_CHECK(source.slots() == destination.slots(), "copy needs tensors of equal shape");
    if (!all_ok(source, destination)) return;
    if (source.is_contiguous() && destination.is_contiguous()) {
        std::memcpy(destination.data(), source.data(), source.numel() * sizeof(float));
        return;
    }
    const float* src = source.data();
    float* dst = destination.data();
    for_each_offset2(source.slots(), source.slot_strides(), destination.slot_strides(),
                     [&](std::ptrdiff_t s, std::ptrdiff_t d) { dst[d] = src[s]; });
}

ConstMatrix const_matrix(const Tensor& t) {
    const MutMatrix m = mut_matrix(t);
    return {m.data, m.rows, m.cols, m.row_stride, m.col_stride};
}

// Reads the last two slots as rows and columns: a 1-D tensor becomes one row, and any leading slot
// larger than 1 is rejected.
MutMatrix mut_matrix(const Tensor& t) {
    const Slots& s = t.slots();
    ZAV_CHECK(s[0] == 1 && s[1] == 1, "a matrix view needs at most two non-trivial dimensions");
    const SlotStrides& st = t.slot_strides();
    return {t.data(), s[2], s[3], st[2], st[3]};
}

// Computes a batched product over slots 0 and 1. a and b must agree on the inner size, the
// destination takes a's rows and b's columns, and each batch slot of an operand is either 1 or the
// destination's size. Each batch pair goes to gemm as strided matrices.
void matmul(const Tensor& a, const Tensor& b, const Tensor& destination) {
    const Slots& sa = a.slots();
    const Slots& sb = b.slots();
    const Slots& sd = destination.slots();
    ZAV_CHECK(a.ndim() >= 2 && b.ndim() >= 2 && destination.ndim() >= 2, "matmul needs matrices");
    ZAV_CHECK(sa[3] == sb[2] && sd[2] == sa[2] && sd[3] == sb[3], "matmul shapes do not match");
    for (size_t s = 0; s < 2; ++s) {
        ZAV_CHECK((sa[s] == 1 || sa[s] == sd[s]) && (sb[s] == 1 || sb[s] == sd[s]),
                  "matmul batch shapes do not match");
    }
    if (!all_ok(a, b, destination)) return;
    const SlotStrides& ta = a.slot_strides();
    const SlotStrides& tb = b.slot_strides();
    const SlotStrides& td = destination.slot_strides();
    for (size_t i0 = 0; i0 < sd[0]; ++i0) {
        for (size_t i1 = 0; i1 < sd[1]; ++i1) {
            // A batch size of 1 in an operand is broadcast: its index stays 0.
            const auto batch = [&](const Slots& sz, const SlotStrides& st) {
                return static_cast<std::ptrdiff_t>(sz[0] == 1 ? 0 : i0) * st[0] +
                       static_cast<std::ptrdiff_t>(sz[1] == 1 ? 0 : i1) * st[1];
            };
            // With a of batch {1, 1} and a destination of batch {2, 3}, a's offset stays 0 for all
            // six calls, so the same matrix multiplies every b.
            gemm({a.data() + batch(sa, ta), sa[2], sa[3], ta[2], ta[3]},
                 {b.data() + batch(sb, tb), sb[2], sb[3], tb[2], tb[3]},
                 {destination.data() + batch(sd, td), sd[2], sd[3], td[2], td[3]});
        }
    }
}

namespace {

// Computes softmax of one run in place. The max is subtracted first so exp cannot overflow: inputs
// {1000, 1001} become exp(-1) and exp(0), about 0.269 and 0.731 after dividing by their sum. kUnit
// drops the stride multiply for contiguous runs.
template <bool kUnit>
void softmax_run(float* x, size_t n, std::ptrdiff_t stride) {
    const auto at = [&](size_t i) -> float& {
        return x[kUnit ? static_cast<std::ptrdiff_t>(i) : static_cast<std::ptrdiff_t>(i) * stride];
    };
    float max = -INFINITY;
    for (size_t i = 0; i < n; ++i) max = std::max(max, at(i));
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        at(i) = std::exp(at(i) - max);
        sum += at(i);
    }
    for (size_t i = 0; i < n; ++i) at(i) /= sum;
}

}  // namespace

// Applies softmax along the last dimension, once for each run that for_each_run yields, so runs
// are normalized independently; a failed tensor is left alone.
void softmax(const Tensor& t) {
    if (!t.ok()) return;
    const size_t n = t.slots()[3];
    const std::ptrdiff_t stride = t.slot_strides()[3];
    float* data = t.data();
    for_each_run(t.slots(), t.slot_strides(), [&](std::ptrdiff_t o) {
        if (stride == 1) {
            softmax_run<true>(data + o, n, 1);
        } else {
            softmax_run<false>(data + o, n, stride);
        }
    });
}

}  // namespace nerva
