/*
 * Unit tests for the Python-free threading layer: thread-count parsing, WorkerPool order and
 * shutdown, SerialQueue ordering, and BlockingPool's thread limit and idle expiry. Thread names
 * are checked by reading each task's comm file under /proc/self/task, so the tests depend on
 * Linux.
 */
#include "python/src/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zav::python {
namespace {

using namespace std::chrono_literals;

struct CountCase {
    const char* name;
    const char* text;
    std::optional<std::size_t> expected;
};

TEST(ParseThreadCount, ReadsUnsignedDecimalsWithAnOptionalPlus) {
    // size_max and beyond_size_max assume a 64-bit size_t: the first is its largest value and the
    // second is one more, which the overflow check rejects.
    const CountCase cases[] = {
        {"unset", nullptr, std::nullopt},
        {"empty", "", std::nullopt},
        {"plus_alone", "+", std::nullopt},
        {"zero", "0", 0},
        {"four", "4", 4},
        {"plus_three", "+3", 3},
        {"leading_zeros", "0012", 12},
        {"negative", "-1", std::nullopt},
        {"double_plus", "++1", std::nullopt},
        {"space", " 1", std::nullopt},
        {"trailing_space", "1 ", std::nullopt},
        {"letters", "abc", std::nullopt},
        {"hex", "0x10", std::nullopt},
        {"size_max", "18446744073709551615", 18446744073709551615ull},
        {"beyond_size_max", "18446744073709551616", std::nullopt},
    };
    for (const CountCase& c : cases) {
        // Labels any failure with the case name, since all cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_thread_count(c.text), c.expected);
    }
}

// Counts this process's threads whose kernel name is `name`.
std::size_t threads_named(const std::string& name) {
    std::size_t count = 0;
    // Each directory entry is one thread of this process.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        // comm holds the name followed by a newline, which getline drops.
        std::getline(comm, line);
        if (line == name) ++count;
    }
    return count;
}

TEST(WorkerPool, NamesItsWorkersAndRunsEveryJobSubmittedBeforeShutdown) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(3, "zav-pool-test-", true);
        // Indexed names run from "zav-pool-test-0" to "-2". Naming happens before the constructor
        // returns, so the count can be checked at once.
        EXPECT_EQ(threads_named("zav-pool-test-0"), 1u);
        EXPECT_EQ(threads_named("zav-pool-test-2"), 1u);
        for (int i = 0; i < 100; ++i) pool.submit([&ran] { ran.fetch_add(1); });
        // shutdown runs the whole queue before joining, so all 100 increments have happened by the
        // time it returns.
        pool.shutdown();
        EXPECT_EQ(ran.load(), 100);
    }
    // The destructor has joined every worker, so no thread keeps the name.
    EXPECT_EQ(threads_named("zav-pool-test-0"), 0u);
}

TEST(WorkerPool, OneWorkerRunsJobsInSubmissionOrder) {
    std::vector<int> order;
    // With a single worker, FIFO order is the only order in which jobs can run.
    WorkerPool pool(1, "zav-pool-order", false);
    for (int i = 0; i < 50; ++i) pool.submit([&order, i] { order.push_back(i); });
    pool.shutdown();
    ASSERT_EQ(order.size(), 50u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(SerialQueue, JobsOfOneQueueRunOneAtATimeInOrderWhileQueuesRunInParallel) {
    constexpr int kQueues = 3;
    constexpr int kJobs = 200;
    WorkerPool pool(4, "zav-serial-test", false);
    struct Record {
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        std::vector<int> order;
    };
    std::vector<Record> records(kQueues);
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (int q = 0; q < kQueues; ++q) queues.push_back(std::make_shared<SerialQueue>(pool));
    for (int i = 0; i < kJobs; ++i) {
        for (int q = 0; q < kQueues; ++q) {
            queues[q]->enqueue([&record = records[q], i] {
                // Any second job of the same queue entering while one runs marks the queue as
                // overlapped.
                if (record.running.fetch_add(1) != 0) record.overlapped = true;
                record.order.push_back(i);
                std::this_thread::yield();
                record.running.fetch_sub(1);
            });
        }
    }
    queues.clear();  // the jobs keep their queues alive
    // All 600 jobs finish: each SerialQueue job submits its successor before returning, so the
    // worker that ran it finds the successor waiting.
    pool.shutdown();
    for (int q = 0; q < kQueues; ++q) {
        SCOPED_TRACE(q);
        EXPECT_FALSE(records[q].overlapped.load());
        ASSERT_EQ(records[q].order.size(), static_cast<std::size_t>(kJobs));
        EXPECT_TRUE(std::is_sorted(records[q].order.begin(), records[q].order.end()));
    }
}

TEST(BlockingPool, StartsNoMoreThanItsLimitAndRunsEveryJob) {
    constexpr int kJobs = 12;
    // A 10 s keep-alive ensures no worker ends during the test, so the name count reflects the
    // threads started.
    BlockingPool pool(3, "zav-block-limit", 10s);
    std::mutex mutex;
    int running = 0;
    int most = 0;
    std::atomic<int> started{0};
    // The first three jobs wait for each other, so three workers must exist at once.
    std::latch first_three(3);
    std::latch done(kJobs);
    for (int i = 0; i < kJobs; ++i) {
        pool.submit([&] {
            {
                std::lock_guard lock(mutex);
                most = std::max(most, ++running);
            }
            // The first three jobs block until all three have arrived, which needs three workers
            // at once. The other nine either start a new thread or wait for one of these.
            if (started.fetch_add(1) < 3) first_three.arrive_and_wait();
            std::this_thread::sleep_for(1ms);
            {
                std::lock_guard lock(mutex);
                --running;
            }
            done.count_down();
        });
    }
    done.wait();
    // Reaching 3 shows the limit was used. Never exceeding 3 shows it held.
    EXPECT_EQ(most, 3);
    EXPECT_EQ(threads_named("zav-block-limit"), 3u);
    pool.shutdown();
    EXPECT_EQ(threads_named("zav-block-limit"), 0u);
}

TEST(BlockingPool, IdleWorkersEndAfterTheKeepAlive) {
    // A 20 ms keep-alive lets idle workers end quickly.
    BlockingPool pool(4, "zav-block-idle", 20ms);
    // The count of 3 covers the two jobs and the test thread itself.
    std::latch running(3);
    std::latch release(1);
    for (int i = 0; i < 2; ++i) {
        pool.submit([&] {
            running.count_down();
            release.wait();
        });
    }
    // Returns only once both jobs are running, that is, once two workers exist at the same time.
    running.arrive_and_wait();
    EXPECT_EQ(threads_named("zav-block-idle"), 2u);
    release.count_down();
    // Each ends on its own after 20 ms of idleness; polled, as the moment depends on the scheduler.
    for (int i = 0; i < 500 && threads_named("zav-block-idle") != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threads_named("zav-block-idle"), 0u);
    // A later job starts a new worker (and joins the ended ones).
    std::latch again(1);
    // This submit first joins the two ended workers and then starts a new one, since none is idle.
    pool.submit([&again] { again.count_down(); });
    again.wait();
}

}  // namespace
}  // namespace zav::python
