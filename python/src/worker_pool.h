#pragma once

// The threads behind the asynchronous classes, free of Python: a fixed pool of named workers over one
// FIFO job queue, a pool of blocking workers started on demand, and a queue that hands one instance's
// jobs to a pool one at a time. Workers sleep on a condition variable while there is nothing to do.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zav::python {

// A unit of work for a pool. Jobs must not throw; they are moved, never copied, once submitted.
using Job = std::function<void()>;

// Reads a thread count from an environment value: an unsigned decimal integer with an optional leading
// "+". Unset (null), empty, any other character or a value beyond size_t gives nullopt.
std::optional<std::size_t> parse_thread_count(const char* text);

// The number of logical processors this process may run on (its CPU affinity mask), at least 1.
std::size_t available_processors();

// A fixed number of workers taking jobs in the order they were submitted.
class WorkerPool {
  public:
    // Starts `workers` threads named `name`, or `name` followed by the worker's index counting from 0
    // when `indexed`. Throws std::system_error when a thread cannot start (the started ones are ended).
    WorkerPool(std::size_t workers, const std::string& name, bool indexed);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(Job job);
    // Runs every job submitted so far, then ends and joins the workers. Later calls do nothing.
    void shutdown();

  private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Workers for jobs that block (network and file I/O): a job starts a new thread when no worker is idle
// and fewer than `max_threads` exist, otherwise it waits its turn; a worker idle for `keep_alive` ends.
class BlockingPool {
  public:
    BlockingPool(std::size_t max_threads, std::string name, std::chrono::milliseconds keep_alive);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Throws std::system_error when no worker exists and none can start.
    void submit(Job job);
    // Runs every job submitted so far, then joins every worker. Later calls do nothing.
    void shutdown();

  private:
    void run(std::list<std::thread>::iterator self);
    // Joins the workers that ended on their own (called with the mutex held).
    void join_ended();

    const std::size_t max_threads_;
    const std::string name_;
    const std::chrono::milliseconds keep_alive_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::list<std::thread> threads_;
    std::vector<std::list<std::thread>::iterator> ended_;
};

// Hands jobs to a pool one at a time, in the order they were enqueued: the next job is submitted when
// the previous one has returned. This is how the work of one instance is kept in call order without
// occupying a worker while it waits.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(WorkerPool& pool) : pool_(pool) {}

    void enqueue(Job job);

  private:
    void run(Job job);

    WorkerPool& pool_;
    std::mutex mutex_;
    std::deque<Job> waiting_;
    bool running_ = false;
};

}  // namespace zav::python
