#include "python/src/runtime.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "python/src/errors.h"
#include "python/src/handle_calls.h"

namespace zav::python {

namespace {

constexpr const char* kRuntimeThreadName = "zav-sdk-async-runtime";
constexpr const char* kProcessingThreadName = "zav-processing-thread-";
// Downloads are the only blocking jobs; this bounds the threads a burst of them can start.
constexpr std::size_t kMaxBlockingThreads = 512;
// A blocking worker waits this long for another job before it ends.
constexpr std::chrono::seconds kBlockingKeepAlive{10};

// The process-wide runtime slot. Read and written only with the interpreter lock held.
std::unique_ptr<Runtime> g_runtime;

// The loop-side half of a completion, scheduled with call_soon_threadsafe: a future cancelled in
// the meantime is left alone (setting it would raise InvalidStateError on the loop).
py::handle resolver() {
    static py::handle function = py::cpp_function([](py::handle future, py::handle value, bool failed) {
                                     if (future.attr("done")().cast<bool>()) return;
                                     future.attr(failed ? "set_exception" : "set_result")(value);
                                 }).release();
    return function;
}

// Completes `pending` with the interpreter lock taken on this runtime worker. Runtime workers are
// joined by shutdown_runtime before the interpreter finalises, so taking the lock here is safe.
template <class Finish>
void complete(Runtime& runtime, PendingFuture& pending, const Finish& finish) {
    const PyGILState_STATE state = PyGILState_Ensure();
    try {
        const py::object value = finish();
        pending.resolve(value, false);
    } catch (py::error_already_set& error) {
        pending.resolve(error.value(), true);
    }
    PyGILState_Release(state);
    runtime.end_call();
}

// The runtime for a new call; null once the interpreter exit has shut it down. Such late calls (from
// threads still running while the interpreter exits) get a future that is never resolved: their
// work is not run, and raising instead would only print tracebacks from those threads.
Runtime* runtime_for_call() {
    if (g_runtime) g_runtime->begin_call();
    return g_runtime.get();
}

// Registered with atexit. The interpreter lock is released while the runtime drains, so completions
// still in flight can resolve their futures and drop their references; once it returns no runtime
// thread touches Python again.
void shutdown_runtime() {
    std::unique_ptr<Runtime> runtime = std::move(g_runtime);
    if (!runtime) return;
    PyThreadState* state = PyEval_SaveThread();
    runtime->shutdown();
    PyEval_RestoreThread(state);
}

std::size_t runtime_workers() {
    const std::optional<std::size_t> count = parse_thread_count(std::getenv("ZAV_NUM_RUNTIME_THREADS"));
    return count.value_or(0) == 0 ? 1 : *count;
}

std::size_t processing_workers() {
    const std::optional<std::size_t> count = parse_thread_count(std::getenv("ZAV_NUM_THREADS"));
    return count.value_or(0) == 0 ? available_processors() : *count;
}

}  // namespace

Runtime::Runtime(std::size_t workers)
    : workers_(workers, kRuntimeThreadName, false),
      blocking_(kMaxBlockingThreads, kRuntimeThreadName, kBlockingKeepAlive) {}

void Runtime::begin_call() {
    std::lock_guard lock(mutex_);
    ++calls_;
}

void Runtime::end_call() {
    std::lock_guard lock(mutex_);
    if (--calls_ == 0) idle_.notify_all();
}

void Runtime::shutdown() {
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return calls_ == 0; });
    }
    workers_.shutdown();
    blocking_.shutdown();
}

void install_runtime(py::module_& m) {
    if (g_runtime) return;
    try {
        g_runtime = std::make_unique<Runtime>(runtime_workers());
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_RuntimeError, "failed to build the asynchronous runtime: %s", e.what());
        throw py::error_already_set();
    }
    // Not a module attribute: only atexit holds it.
    py::module_::import("atexit").attr("register")(
        py::cpp_function(&shutdown_runtime, py::name("shutdown_runtime"), py::scope(m)));
}

WorkerPool& processing_pool() {
    // Never destroyed: the pool lives until the process ends, its idle workers asleep.
    static WorkerPool* pool = [] {
        try {
            return new WorkerPool(processing_workers(), kProcessingThreadName, true);
        } catch (const std::exception& e) {
            PyErr_Format(PyExc_RuntimeError, "failed to build zav thread pool: %s", e.what());
            throw py::error_already_set();
        }
    }();
    return *pool;
}

PendingFuture::PendingFuture(py::object value) : value_(std::move(value)) {
    loop_ = py::module_::import("asyncio").attr("get_running_loop")();
    future_ = loop_.attr("create_future")();
    context_ = py::module_::import("contextvars").attr("copy_context")();
}

PendingFuture::~PendingFuture() {
    // Resolving drops every reference with the lock held; a future dropped unresolved (its call
    // failed to start) is dropped on the caller's thread, which holds the lock too.
    if (!PyGILState_Check()) {
        for (py::object* held : {&value_, &loop_, &future_, &context_}) held->release();
    }
}

void PendingFuture::resolve(py::handle value, bool failed) {
    try {
        loop_.attr("call_soon_threadsafe")(resolver(), future_, value, failed, py::arg("context") = context_);
    } catch (py::error_already_set&) {
        // The loop has closed: nobody can await the future any more.
    }
    for (py::object* held : {&value_, &loop_, &future_, &context_}) *held = py::object();
}

py::object start_call(SerialQueue& queue, std::function<ZavStatus()> work, py::object value) {
    auto pending = std::make_shared<PendingFuture>(std::move(value));
    py::object future = pending->future();
    Runtime* started = runtime_for_call();
    if (started == nullptr) return future;
    Runtime& runtime = *started;
    queue.enqueue([&runtime, pending = std::move(pending), work = std::move(work)]() mutable {
        const ZavStatus status = work();
        runtime.submit([&runtime, pending = std::move(pending), status] {
            complete(runtime, *pending, [&pending, status] {
                if (status != ZAV_STATUS_SUCCESS) raise_status(status);
                return pending->take_value();
            });
        });
    });
    return future;
}

py::object start_blocking_call(std::function<void()> work, std::function<py::object()> finish) {
    auto pending = std::make_shared<PendingFuture>(py::none());
    py::object future = pending->future();
    Runtime* started = runtime_for_call();
    if (started == nullptr) return future;
    Runtime& runtime = *started;
    try {
        runtime.submit_blocking([&runtime, pending, work = std::move(work), finish = std::move(finish)] {
            work();
            runtime.submit([&runtime, pending, finish] { complete(runtime, *pending, finish); });
        });
    } catch (const std::exception& e) {
        runtime.end_call();
        PyErr_Format(PyExc_RuntimeError, "no blocking worker could start: %s", e.what());
        throw py::error_already_set();
    }
    return future;
}

void run_and_wait(SerialQueue& queue, const std::function<ZavStatus()>& work) {
    struct Turn {
        std::mutex mutex;
        std::condition_variable done_changed;
        bool done = false;
        ZavStatus status = ZAV_STATUS_SUCCESS;
    } turn;
    queue.enqueue([&turn, &work] {
        const ZavStatus status = work();
        // Notified under the mutex: the waiter may return, and `turn` end, as soon as it is unlocked.
        std::lock_guard lock(turn.mutex);
        turn.status = status;
        turn.done = true;
        turn.done_changed.notify_one();
    });
    call_released([&turn]() noexcept {
        std::unique_lock lock(turn.mutex);
        turn.done_changed.wait(lock, [&turn] { return turn.done; });
        return turn.status;
    });
}

}  // namespace zav::python
