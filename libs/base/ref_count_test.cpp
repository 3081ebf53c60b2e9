/*
 * Tests the intrusive reference count. The object must be destroyed exactly once, when its last
 * holder lets go, whatever the release order. Copies made and dropped on several threads must
 * leave the count balanced.
 */
#include "libs/base/ref_count.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Records its own destruction in a caller-owned int, so a test can see exactly when the count
// reached zero.
struct Tracked : zav::RefCounted {
    explicit Tracked(int* destroyed) : destroyed_(destroyed) {}
    ~Tracked() { ++*destroyed_; }
    int* destroyed_;
};

TEST(RefCount, LastHolderFreesWhateverTheOrder) {
    int destroyed = 0;
    auto first = zav::Ref<Tracked>::make(&destroyed);
    auto second = first;
    auto third = second;
    EXPECT_EQ(first->use_count(), 3u);
    second.reset();
    first.reset();
    EXPECT_EQ(destroyed, 0);
    third.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(RefCount, ConcurrentCopiesAndReleasesBalance) {
    int destroyed = 0;
    auto root = zav::Ref<Tracked>::make(&destroyed);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([root] {
            for (int i = 0; i < 10000; ++i) {
                zav::Ref<Tracked> copy = root;
                copy.reset();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads each take and drop 10000 references. Once every thread is joined, the test
    // expects only the root holder to remain; a lost update would show here as a count other than
    // 1.
    EXPECT_EQ(root->use_count(), 1u);
    root.reset();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
