#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

#include "libs/nerva/arena.h"
#include "libs/nerva/gemm.h"
#include "libs/nerva/tensor.h"

// Tensor operations. Dimension arguments are logical (0 is the outermost dimension of the tensor).
// Operations that make a new tensor allocate it contiguous from the stack arena; the shape operations
// (view, reshape, flatten, unflatten, unsqueeze, squeeze) copy nothing and keep the storage of the tensor
// they are given, so pass `t.borrow()` to keep `t` or `std::move(t)` to hand its memory on. Failed inputs
// give failed outputs (see Tensor).
namespace nerva {

// "To the end of the dimension" as the end of a Range.
inline constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

// Half-open index range along one dimension; negative values count from the end.
struct Range {
    int64_t start;
    int64_t end;
};

// The same elements with the same strides, restricted to one range per dimension.
Tensor view(const Tensor& t, std::span<const Range> ranges);
// `view` with a braced list of ranges.
Tensor view(const Tensor& t, std::initializer_list<Range> ranges);

// Four dimensions of the target sizes, contiguous strides, same data; one entry may be -1 (inferred).
Tensor reshape(Tensor t, const std::array<int64_t, 4>& target);
// Merges dimension `first` and all later ones into one.
Tensor flatten(Tensor t, size_t first);
// Splits dimension `dim` into `sizes` (the inverse of flatten).
Tensor unflatten(Tensor t, size_t dim, std::span<const size_t> sizes);
// `unflatten` with a braced list of sizes.
Tensor unflatten(Tensor t, size_t dim, std::initializer_list<size_t> sizes);
// Inserts a size-1 dimension at `position` (0 to ndim).
Tensor unsqueeze(Tensor t, size_t position);
// Removes dimension `position` (negative: the last); its size is not checked.
Tensor squeeze(Tensor t, int64_t position);

// A contiguous copy with dimensions dim1 and dim2 exchanged (stack arena).
Tensor transpose(const Tensor& t, size_t dim1, size_t dim2, Arenas& arenas);
// A contiguous copy whose dimension k is the source's dimension order[k] (stack arena).
Tensor permute(const Tensor& t, std::span<const size_t> order, Arenas& arenas);
// `permute` with a braced order.
Tensor permute(const Tensor& t, std::initializer_list<size_t> order, Arenas& arenas);
// a and b (contiguous, equal shapes except along `dim`) joined along `dim` (negative: the last).
Tensor concat(const Tensor& a, const Tensor& b, int64_t dim, Arenas& arenas);
// Zero padding of the last dimension by (left, right) and the second-last by (top, bottom).
Tensor pad(const Tensor& t, size_t left, size_t right, size_t top, size_t bottom, Arenas& arenas);
// Element-wise copy between tensors of equal (right-aligned) shape.
void copy(const Tensor& source, const Tensor& destination);
// destination = a x b over the last two dimensions; leading dimensions are batch dimensions (a size of
// 1 in a or b is broadcast). Any strides, negative ones included.
void matmul(const Tensor& a, const Tensor& b, const Tensor& destination);
// In-place softmax over each run along the last dimension.
void softmax(const Tensor& t);

// The last two dimensions of t as a read-only matrix (a 1-D tensor is one row).
ConstMatrix const_matrix(const Tensor& t);
// The last two dimensions of t as a writable matrix (a 1-D tensor is one row).
MutMatrix mut_matrix(const Tensor& t);

}  // namespace nerva
