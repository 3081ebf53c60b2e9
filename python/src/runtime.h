#pragma once

// The two process-wide thread groups of the asynchronous classes and the bridge to asyncio.
//
//   runtime          "zav-sdk-async-runtime" workers (ZAV_NUM_RUNTIME_THREADS, default 1) that only
//                    complete asyncio futures, plus up to 512 blocking workers for downloads; built at
//                    import, shut down by the atexit handler
//   processing pool  "zav-processing-thread-N" workers (ZAV_NUM_THREADS, default the processors this
//                    process may use) that run the core calls; built on first use, never shut down
//
// One asynchronous call: on the caller's thread the arguments are converted and a future is made on
// the running loop; the work waits its turn in the instance's SerialQueue and runs on the processing
// pool without the interpreter lock; a runtime worker then takes the lock and hands the result to the
// loop with call_soon_threadsafe, in a copy of the caller's context. No thread waits for another's work.

#include <pybind11/pybind11.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "include/zav_sdk.h"
#include "python/src/worker_pool.h"

namespace zav::python {

namespace py = pybind11;

// The coordinating workers and the blocking workers, and the count of calls still in flight.
class Runtime {
  public:
    explicit Runtime(std::size_t workers);

    // Counts one call in flight.
    void begin_call();
    void end_call();

    void submit(Job job) { workers_.submit(std::move(job)); }
    void submit_blocking(Job job) { blocking_.submit(std::move(job)); }

    // Waits until every call in flight has completed, then ends and joins all threads. Needs the
    // completions to take the interpreter lock: call it without holding the lock, after the runtime
    // has left its slot (so no call can begin).
    void shutdown();

  private:
    WorkerPool workers_;
    BlockingPool blocking_;
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t calls_ = 0;
};

// Builds the runtime (unless a previous import did) and registers its shutdown with atexit. Raises
// RuntimeError "failed to build the asynchronous runtime: <reason>" when a thread cannot start.
void install_runtime(py::module_& m);

// The processing pool, built on first use; raises RuntimeError "failed to build zav thread pool: <reason>".
WorkerPool& processing_pool();

// The Python side of one call in flight: the future on the caller's running loop and the caller's
// context. Made and resolved with the interpreter lock held; copies of the pointer may travel anywhere.
class PendingFuture {
  public:
    // Raises asyncio's RuntimeError when the calling thread runs no event loop. `value` is what the
    // future receives when the call succeeds (unless the finisher makes another).
    explicit PendingFuture(py::object value);
    PendingFuture(const PendingFuture&) = delete;
    PendingFuture& operator=(const PendingFuture&) = delete;
    ~PendingFuture();

    py::object future() const { return future_; }
    py::object take_value() { return std::move(value_); }
    // Hands `value` to the future, as its exception when `failed`, and drops every Python reference.
    // A loop that has closed meanwhile receives nothing.
    void resolve(py::handle value, bool failed);

  private:
    py::object value_;
    py::object loop_;
    py::object future_;
    py::object context_;
};

// Starts an asynchronous call on `queue`: `work` (noexcept, returning a ZavStatus, touching no Python
// object) runs on the processing pool in its turn; the future then receives `value` on success or the
// exception the status maps to. Returns the future.
py::object start_call(SerialQueue& queue, std::function<ZavStatus()> work, py::object value);

// Runs `work` on a blocking worker; `finish` then runs on a runtime worker with the interpreter lock
// and returns the future's value or raises its exception. Returns the future.
py::object start_blocking_call(std::function<void()> work, std::function<py::object()> finish);

// Runs `work` on `queue` after the instance's earlier calls and waits for it on the calling thread
// with the interpreter lock released; raises the exception its status maps to.
void run_and_wait(SerialQueue& queue, const std::function<ZavStatus()>& work);

}  // namespace zav::python
