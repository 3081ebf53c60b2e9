#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libs/nerva/arena.h"
#include "libs/nerva/tensor.h"

// Test-side access to the cases written by reference.py, and tensors placed in awkward memory layouts.
namespace nerva::testing {

// One array from the reference: float32 values in row-major order and their shape.
struct RefArray {
    std::vector<float> values;
    std::vector<size_t> shape;
};

// One reference case: its configuration and named arrays.
struct RefCase {
    std::string group;
    std::string name;
    nlohmann::json config;
    std::map<std::string, RefArray> arrays;

    // True when the case carries the named array.
    bool has(const std::string& key) const { return arrays.count(key) != 0; }
    // The named array (fails the test when absent).
    const RefArray& at(const std::string& key) const;
};

// Every case of a group from $ZAV_TEST_DATA_DIR/nerva/index.json (the fixture writes it).
std::vector<RefCase> load_cases(const std::string& group);

// Memory layouts a test can place a tensor in. All but Contiguous give non-contiguous views.
enum class Layout {
    Contiguous,
    PaddedRows,     // every dimension padded, so no two dimensions merge
    StridedLast,    // the last dimension steps by 2
    ReversedLast,   // the last dimension runs backwards (negative stride)
    ReversedFirst,  // the first dimension runs backwards
};

// Every layout, for table-driven tests.
inline constexpr Layout kAllLayouts[] = {Layout::Contiguous, Layout::PaddedRows, Layout::StridedLast,
                                         Layout::ReversedLast, Layout::ReversedFirst};

// Name of a layout for trace messages.
const char* layout_name(Layout layout);

// Values placed in memory with a layout. The buffer's gaps hold NaN so a read outside the view shows.
class Placed {
  public:
    Placed(const RefArray& array, Layout layout);
    Placed(const Placed&) = delete;
    Placed& operator=(const Placed&) = delete;

    // The view over the buffer; logically equal to the array.
    const Tensor& tensor() const { return tensor_; }
    // A Borrowed alias of the view (for parameter records).
    Tensor borrow() const { return tensor_.borrow(); }

  private:
    std::unique_ptr<float[]> buffer_;
    Tensor tensor_;
};

// A tensor's values in logical row-major order.
std::vector<float> values_of(const Tensor& t);
// Logical shape of a tensor.
std::vector<size_t> shape_of(const Tensor& t);

// Arenas large enough for every reference case (1 MiB stack and heap, 64 KiB scratch).
Arenas test_arenas();

// Shapes equal and max |actual - expected| <= tolerance · max |expected| (the reference's scale).
::testing::AssertionResult matches(const Tensor& actual, const RefArray& expected, double tolerance = 1e-5);

}  // namespace nerva::testing
