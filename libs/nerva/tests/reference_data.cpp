/*
 * Loads reference test cases from a JSON index plus raw float32 files under the test data
 * directory, and builds strided tensor views over NaN-filled buffers so results can be checked in
 * non-contiguous layouts. load_cases reads index.json, keeps the entries of one group and reads
 * each named tensor with read_array; RefCase::at hands those arrays out. Placed copies a RefArray
 * into the chosen layout and wraps it with Tensor::borrowed_strided. values_of walks a Tensor's
 * four slots back into row-major order, and matches compares that against the reference with a
 * tolerance scaled by the largest expected magnitude. A missing index, file or array records a
 * non-fatal gtest failure and hands back empty or zeroed data.
 */
#include "libs/nerva/tests/reference_data.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

namespace nerva::testing {
namespace {

// Falls back to the relative directory "test-data" when ZAV_TEST_DATA_DIR is unset; "/nerva" is
// appended in both cases.
std::string data_dir() {
    const char* dir = std::getenv("ZAV_TEST_DATA_DIR");
    return std::string(dir == nullptr ? "test-data" : dir) + "/nerva";
}

RefArray read_array(const nlohmann::json& entry) {
    RefArray array;
    array.shape = entry.at("shape").get<std::vector<size_t>>();
    // The element count is the product of the shape: an empty shape gives 1 and any zero extent
    // gives 0, which turns the read below into a zero-byte read.
    size_t n = 1;
    for (size_t s : array.shape) n *= s;
    array.values.resize(n);
    // The file is raw float32 bytes in host order with no header; exactly n floats are read
    // straight into the vector's storage.
    std::ifstream in(data_dir() + "/" + entry.at("file").get<std::string>(), std::ios::binary);
    in.read(reinterpret_cast<char*>(array.values.data()), static_cast<std::streamsize>(n * sizeof(float)));
    // A missing or short file records a failure but still returns the array, whose unread tail
    // stays zero from resize.
    EXPECT_TRUE(in.good()) << "cannot read " << entry.at("file");
    return array;
}

}  // namespace

const RefArray& RefCase::at(const std::string& key) const {
    const auto it = arrays.find(key);
    if (it == arrays.end()) {
        // A missing key is a non-fatal failure; the shared static empty array is returned so the
        // caller keeps running instead of dereferencing end().
        ADD_FAILURE() << "case " << group << "." << name << " has no array " << key;
        static const RefArray kEmpty;
        return kEmpty;
    }
    return it->second;
}

std::vector<RefCase> load_cases(const std::string& group) {
    std::ifstream in(data_dir() + "/index.json");
    EXPECT_TRUE(in.good()) << "reference index missing in " << data_dir();
    std::vector<RefCase> cases;
    // Returning here after the failure above keeps the empty-cases expectation at the end from
    // reporting the same problem a second time.
    if (!in.good()) return cases;
    const nlohmann::json index = nlohmann::json::parse(in);
    // The whole index is parsed on every call; entries of other groups are skipped, and each
    // remaining entry's tensors object becomes one RefArray per key.
    for (const nlohmann::json& entry : index.at("cases")) {
        if (entry.at("group") != group) continue;
        RefCase c{group, entry.at("name").get<std::string>(), entry.at("config"), {}};
        for (const auto& [key, value] : entry.at("tensors").items()) c.arrays[key] = read_array(value);
        cases.push_back(std::move(c));
    }
    // A group with no cases fails, so a misspelled group name cannot pass with zero iterations.
    EXPECT_FALSE(cases.empty()) << "no reference cases for " << group;
    return cases;
}

const char* layout_name(Layout layout) {
    switch (layout) {
        case Layout::Contiguous:
            return "contiguous";
        case Layout::PaddedRows:
            return "padded rows";
        case Layout::StridedLast:
            return "strided last";
        case Layout::ReversedLast:
            return "reversed last";
        case Layout::ReversedFirst:
            return "reversed first";
    }
    return "?";
}

Placed::Placed(const RefArray& array, Layout layout) {
    const size_t nd = array.shape.size();
    // Extents of the allocation along each dimension; the view's strides are contiguous over them.
    std::vector<size_t> extent = array.shape;
    // PaddedRows adds 2 to every extent, e.g. shape [3,4] is stored in a 5x6 allocation, so no
    // stride equals the product of the logical extents after it.
    if (layout == Layout::PaddedRows) {
        for (size_t& e : extent) e += 2;
    } else if (layout == Layout::StridedLast) {
        // StridedLast doubles the last extent so every other slot along it is a gap.
        extent[nd - 1] *= 2;
    }
    std::vector<std::ptrdiff_t> strides(nd);
    size_t total = 1;
    // Row-major strides over the allocation extents, built from the last dimension outwards.
    // Example: PaddedRows on [3,4] gives extents [5,6], strides [6,1] and total 30.
    for (size_t k = nd; k-- > 0;) {
        strides[k] = static_cast<std::ptrdiff_t>(total);
        total *= extent[k];
    }
    // Set after the loop so the earlier strides already span the doubled extent: shape [3,4] gets
    // extents [3,8], strides [8,2] and total 24.
    if (layout == Layout::StridedLast) strides[nd - 1] = 2;
    // Reversed dimensions start at their last element and step backwards.
    std::ptrdiff_t origin = 0;
    // The dimension to reverse: the last for ReversedLast, otherwise the first; only used for the
    // two reversed layouts.
    const size_t reversed = layout == Layout::ReversedLast ? nd - 1 : 0;
    if (layout == Layout::ReversedLast || layout == Layout::ReversedFirst) {
        // The origin sits on the last element along the reversed dimension so stepping by the
        // negated stride stays in the buffer; a zero extent keeps it at 0. Example: ReversedFirst
        // on [3,4] has strides [4,1], origin 2*4 = 8, then strides [-4,1].
        origin = static_cast<std::ptrdiff_t>(array.shape[reversed] == 0 ? 0 : array.shape[reversed] - 1) *
                 strides[reversed];
        strides[reversed] = -strides[reversed];
    }
    // One slot beyond total, and every slot starts as NaN, so any element the view does not cover
    // shows up as NaN in matches.
    buffer_ = std::make_unique<float[]>(total + 1);
    std::fill(buffer_.get(), buffer_.get() + total + 1, std::numeric_limits<float>::quiet_NaN());
    float* data = buffer_.get() + origin;
    std::vector<size_t> index(nd, 0);
    // Walks the source in row-major order with an odometer index: each flat position lands at the
    // sum of index times stride, then the last index advances and carries into earlier ones.
    for (size_t flat = 0; flat < array.values.size(); ++flat) {
        std::ptrdiff_t offset = 0;
        for (size_t k = 0; k < nd; ++k) offset += static_cast<std::ptrdiff_t>(index[k]) * strides[k];
        data[offset] = array.values[flat];
        for (size_t k = nd; k-- > 0;) {
            if (++index[k] < array.shape[k]) break;
            index[k] = 0;
        }
    }
    // The length given is the float count from data to the end of the total slots, i.e. total
    // minus origin.
    tensor_ = Tensor::borrowed_strided(data, total - static_cast<size_t>(origin), Dims(array.shape), strides);
}

Arenas test_arenas() {
    // Sizes of 2^16, 2^20 and 2^20 bytes; the created arenas are taken out with value().
    return std::move(Arenas::create(1 << 16, 1 << 20, 1 << 20)).value();
}

std::vector<size_t> shape_of(const Tensor& t) {
    return {t.shape().begin(), t.shape().end()};
}

// Walks the four slot counts in nested row-major order and adds each index times its signed slot
// stride to data(), so negative strides read backwards.
std::vector<float> values_of(const Tensor& t) {
    std::vector<float> out;
    const Slots& n = t.slots();
    const SlotStrides& s = t.slot_strides();
    for (size_t i0 = 0; i0 < n[0]; ++i0) {
        for (size_t i1 = 0; i1 < n[1]; ++i1) {
            for (size_t i2 = 0; i2 < n[2]; ++i2) {
                for (size_t i3 = 0; i3 < n[3]; ++i3) {
                    out.push_back(t.data()[static_cast<std::ptrdiff_t>(i0) * s[0] +
                                           static_cast<std::ptrdiff_t>(i1) * s[1] +
                                           static_cast<std::ptrdiff_t>(i2) * s[2] +
                                           static_cast<std::ptrdiff_t>(i3) * s[3]]);
                }
            }
        }
    }
    return out;
}

::testing::AssertionResult matches(const Tensor& actual, const RefArray& expected, double tolerance) {
    // A failed tensor is reported before its shape or data are touched.
    if (!actual.ok()) return ::testing::AssertionFailure() << "the tensor failed (arena exhausted)";
    if (shape_of(actual) != expected.shape) {
        auto failure = ::testing::AssertionFailure() << "shape mismatch: got [";
        for (size_t s : shape_of(actual)) failure << s << " ";
        failure << "], expected [";
        for (size_t s : expected.shape) failure << s << " ";
        return failure << "]";
    }
    const std::vector<float> got = values_of(actual);
    double scale = 0.0;
    // The scale is the largest |expected|, or 1 when every expected value is zero or there are
    // none, so the tolerance then acts as absolute. Example: an expected maximum of 50 with
    // tolerance 1e-5 allows an error of 5e-4.
    for (float e : expected.values) scale = std::max(scale, std::fabs(static_cast<double>(e)));
    if (scale == 0.0) scale = 1.0;
    double worst = 0.0;
    size_t worst_at = 0;
    // Tracks the largest absolute difference and its flat index for the failure message.
    for (size_t i = 0; i < got.size(); ++i) {
        const double err = std::fabs(static_cast<double>(got[i]) - static_cast<double>(expected.values[i]));
        // NaN from either side fails at once, because a NaN error never compares greater than
        // worst and would otherwise slip through.
        if (std::isnan(err)) {
            return ::testing::AssertionFailure() << "NaN at flat index " << i << " (read outside the view?)";
        }
        if (err > worst) {
            worst = err;
            worst_at = i;
        }
    }
    if (worst <= tolerance * scale) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "max error " << worst << " at flat index " << worst_at << " (got " << got[worst_at]
           << ", expected " << expected.values[worst_at] << ") exceeds " << tolerance << " x scale " << scale;
}

}  // namespace nerva::testing
