#include "python/src/worker_pool.h"

#include <pthread.h>
#include <sched.h>

#include <limits>
#include <utility>

namespace zav::python {

namespace {

// Linux keeps 15 bytes of a thread's name (16 with the NUL); longer names are cut to that length,
// which is what tools reading /proc/<pid>/task/<tid>/comm show.
constexpr std::size_t kThreadNameLength = 15;

// Named by the thread that starts it, so the name is in place before the pool's constructor (or
// submit) returns.
void name_thread(std::thread& thread, const std::string& name) {
    pthread_setname_np(thread.native_handle(), name.substr(0, kThreadNameLength).c_str());
}

}  // namespace

std::optional<std::size_t> parse_thread_count(const char* text) {
    if (text == nullptr) return std::nullopt;
    if (*text == '+') ++text;
    if (*text == '\0') return std::nullopt;
    std::size_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return std::nullopt;
        const auto digit = static_cast<std::size_t>(*text - '0');
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
}

WorkerPool::WorkerPool(std::size_t workers, const std::string& name, bool indexed) {
    threads_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { run(); });
            name_thread(threads_.back(), indexed ? name + std::to_string(i) : name);
        }
    } catch (...) {
        shutdown();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    shutdown();
}

void WorkerPool::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void WorkerPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Stopping workers still run what was submitted before.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

BlockingPool::BlockingPool(std::size_t max_threads, std::string name, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), name_(std::move(name)), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() {
    shutdown();
}

void BlockingPool::submit(Job job) {
    std::unique_lock lock(mutex_);
    join_ended();
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
        lock.unlock();
        wake_.notify_one();
        return;
    }
    // The worker receives its own position in the list so that it can report its end.
    auto self = threads_.emplace(threads_.end());
    try {
        *self = std::thread([this, self] { run(self); });
        name_thread(*self, name_);
    } catch (...) {
        threads_.erase(self);
        // Without any worker the job would never run: refuse it. Otherwise it waits for a busy one.
        if (threads_.empty()) {
            jobs_.pop_back();
            throw;
        }
    }
}

void BlockingPool::shutdown() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    std::list<std::thread> threads = std::move(threads_);
    threads_.clear();
    ended_.clear();
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
}

void BlockingPool::run(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait_for(lock, keep_alive_, [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) {
            // Idle too long: the next submit joins this thread; when stopping, shutdown does.
            if (!stopping_) ended_.push_back(self);
            return;
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

void BlockingPool::join_ended() {
    for (auto ended : ended_) {
        ended->join();
        threads_.erase(ended);
    }
    ended_.clear();
}

void SerialQueue::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            waiting_.push_back(std::move(job));
            return;
        }
        running_ = true;
    }
    pool_.submit([self = shared_from_this(), job = std::move(job)]() mutable { self->run(std::move(job)); });
}

void SerialQueue::run(Job job) {
    job();
    job = nullptr;
    Job next;
    {
        std::lock_guard lock(mutex_);
        if (waiting_.empty()) {
            running_ = false;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    pool_.submit(
        [self = shared_from_this(), next = std::move(next)]() mutable { self->run(std::move(next)); });
}

}  // namespace zav::python
