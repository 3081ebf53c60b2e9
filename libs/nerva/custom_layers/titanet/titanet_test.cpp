/*
 * Tests normalize_embedding's edge cases and a full-size TitaNet built from random records.
 * SetUpTestSuite creates one RecordStore and one parameter record for the whole suite, and
 * TearDownTestSuite deletes them; each test builds its own network from them. The forward tests
 * check three things: a run allocates nothing on the heap, returns every arena block and gives a
 * unit vector; undersized arenas make the forward fail; and a filterbank or weights of the wrong
 * width are refused.
 */
#include "libs/nerva/custom_layers/titanet/titanet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "libs/nerva/custom_layers/testing/random_records.h"
#include "libs/nerva/custom_layers/testing/tensor_testing.h"
#include "tests/support/allocation_counter.h"

// The numbers are checked against the NumPy reference through the enrollment runner
// (tests/test_titanet_reference.py); these tests cover the normalisation's special cases, the arenas and
// records that only the full-size architecture can refuse.
namespace nerva::custom_layers::titanet {
namespace {

namespace zm = zav::zavmodel;
using testing::RecordStore;

// The random filterbank is built for this bin count, so create with kBins + 1 must be refused.
constexpr size_t kBins = 33;

TEST(NormalizeEmbedding, ScalesToUnitLengthInDoublePrecision) {
    // 3² + 4² + 12² = 169, so the norm is 13 and every value is divided by 13.
    std::vector<float> values = {3.0f, 4.0f, 0.0f, -12.0f};  // norm 13
    normalize_embedding(values);
    EXPECT_EQ(values, (std::vector<float>{static_cast<float>(3.0 / 13.0), static_cast<float>(4.0 / 13.0),
                                          0.0f, static_cast<float>(-12.0 / 13.0)}));
}

TEST(NormalizeEmbedding, LeavesZeroAndNonFiniteNormsUnchanged) {
    const float inf = std::numeric_limits<float>::infinity();
    // The cases are an all-zero vector, a vector holding an infinity, and two 3e38 values whose
    // norm is finite in double.
    const std::vector<std::vector<float>> cases = {{0.0f, 0.0f, 0.0f}, {1.0f, inf, 2.0f}, {3e38f, 3e38f}};
    for (const std::vector<float>& c : cases) {
        std::vector<float> values = c;
        normalize_embedding(values);
        // 3e38 squared overflows float but not double: that case is normalised.
        if (c[0] == 3e38f) {
            EXPECT_NEAR(values[0], 1.0f / std::sqrt(2.0f), 1e-7f);
        } else {
            EXPECT_EQ(values, c);
        }
    }
}

class FullSizeTitaNet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The store is created before the params drawn from it and deleted after them.
        store_ = new RecordStore(4);
        params_ = new zm::TitaNetParams(testing::random_titanet_params(*store_, kBins));
    }
    static void TearDownTestSuite() {
        delete params_;
        delete store_;
    }
    static RecordStore* store_;
    static zm::TitaNetParams* params_;
};

RecordStore* FullSizeTitaNet::store_ = nullptr;
zm::TitaNetParams* FullSizeTitaNet::params_ = nullptr;

TEST_F(FullSizeTitaNet, ForwardAllocatesNothingReturnsEveryArenaBlockAndGivesAUnitVector) {
    auto net = TitaNet::create(*params_, kBins);
    ASSERT_TRUE(net.ok()) << net.error().message;
    auto arenas = Arenas::create(1 << 16, 16 << 20, 16 << 20);
    ASSERT_TRUE(arenas.ok());
    const size_t frames = 20;
    const testing::HostTensor planes({2, kBins, frames}, testing::random_values(2 * kBins * frames, 3));
    // A second call shows that the first leaves behind nothing that would allocate or fail later.
    for (int call = 0; call < 2; ++call) {
        zav::testing::AllocationScope scope;
        const Tensor e = net.value().forward(planes.tensor(), arenas.value());
        // Every tensor of the forward must come from the arenas, so the heap allocation count
        // stays zero.
        EXPECT_EQ(scope.count(), 0u);
        ASSERT_TRUE(e.ok()) << arenas.value().failure();
        ASSERT_EQ(e.ndim(), 2u);
        EXPECT_EQ(e.dim(1), kEmbeddingLength);
        double squares = 0.0;
        for (const float v : e.flat()) squares += static_cast<double>(v) * v;
        // A sum of squares within 1e-6 of 1 shows that the normalisation reached the returned
        // tensor.
        EXPECT_NEAR(squares, 1.0, 1e-6);
    }
    // Each returned embedding has gone out of scope by this point, so both arenas must be back to
    // empty.
    EXPECT_EQ(arenas.value().stack().top(), 0u);
    EXPECT_EQ(arenas.value().heap().used(), 0u);
}

TEST_F(FullSizeTitaNet, ExhaustedArenasFailTheForwardWithoutTouchingMemory) {
    auto net = TitaNet::create(*params_, kBins);
    ASSERT_TRUE(net.ok()) << net.error().message;
    auto arenas = Arenas::create(1 << 10, 1 << 20, 1 << 20);
    ASSERT_TRUE(arenas.ok());
    // With 300 frames the intermediates far exceed the 1 MiB arenas, so some allocation must fail.
    const size_t frames = 300;  // the encoder output alone is 3.6 MB
    const testing::HostTensor planes({2, kBins, frames}, testing::random_values(2 * kBins * frames, 4));
    EXPECT_FALSE(net.value().forward(planes.tensor(), arenas.value()).ok());
    // The failure is also recorded on the arenas, not only in the returned tensor.
    EXPECT_FALSE(arenas.value().ok());
}

TEST_F(FullSizeTitaNet, RefusesAFilterbankForOtherBinsAndWeightsOfOtherWidths) {
    EXPECT_EQ(TitaNet::create(*params_, kBins + 1).error().message,
              "TitaNet mel filterbank must be 80 x bins");
    zm::TitaNetParams narrow = *params_;
    // A pool conv2 weight with 64 input channels does not fit the pooling layer, so create fails.
    narrow.pool.conv2.weight = store_->random({3072, 64, 1});
    EXPECT_FALSE(TitaNet::create(narrow, kBins).ok());
    zm::TitaNetParams wide_squeeze = *params_;
    // Block 1's squeeze-excite layer must reject a first linear of these sizes.
    wide_squeeze.encoder.blocks[1]->se_linear1 = store_->linear(1024, 256);
    EXPECT_FALSE(TitaNet::create(wide_squeeze, kBins).ok());
}

}  // namespace
}  // namespace nerva::custom_layers::titanet
