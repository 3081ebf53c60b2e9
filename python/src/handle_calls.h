#pragma once

// The steps every Python class over a core stream handle is made of (Processor and Vad today; the
// analysis and asynchronous classes build on the same ones):
//
//   create_from_model   check the arguments, create the handle from the model, initialise it with the
//                       configuration when one is given
//   destroy_released    destroy the handle without the interpreter lock (a final metrics export may wait)
//   call_released       with the audio checked and copied, release the interpreter lock, call the
//                       core, take the lock back, raise the exception the status maps to

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "include/zav_sdk.h"
#include "python/src/arguments.h"
#include "python/src/borrow_flag.h"
#include "python/src/errors.h"
#include "python/src/model.h"
#include "python/src/otel_config.h"

namespace zav::python {

// Makes the Python object of type Py for `model`: checks `model`, `config` (None or a ProcessorConfig)
// and `otel_config` (None or an OtelConfig), creates the handle with
// `create(const sdk::Model&, const ZavOtelConfig*)` (which returns what Py is constructed from; the
// telemetry record is null for None) while holding the model shared, then calls Py::initialize(const
// ProcessorConfig&) when a configuration is given. On failure the new handle is destroyed before the
// exception leaves.
template <class Py, class Create>
std::unique_ptr<Py> create_from_model(pybind11::handle model, pybind11::handle config,
                                      pybind11::handle otel_config, Create&& create) {
    PyModel& source = to_model(model);
    std::optional<ProcessorConfig> initial;
    if (!config.is_none()) initial = to_config(config, "config");
    const std::optional<ZavOtelConfig> record = otel_record(to_otel_config(otel_config));
    std::unique_ptr<Py> made;
    {
        BorrowFlag::Shared hold(source.flag);
        made = std::make_unique<Py>(std::forward<Create>(create)(source.model, record ? &*record : nullptr));
    }
    if (initial) made->initialize(*initial);
    return made;
}

// Runs `call` (returning a ZavStatus, touching no Python object, throwing nothing) without the
// interpreter lock, and raises the exception its status maps to.
//
// The lock is taken back by a plain call, not by a destructor (as gil_scoped_release would): a daemon
// thread that comes back while the interpreter finalises is ended inside PyEval_RestoreThread by a
// forced unwind, which terminates the process when it meets a noexcept frame such as a destructor. The
// unwind passes through here and the binding layer instead; Python references its frames hold must
// then be left alone (LockedRef, and py::handle rather than py::object arguments).
template <class Call>
void call_released(Call&& call) {
    static_assert(std::is_nothrow_invocable_r_v<ZavStatus, Call>, "the released call must not throw");
    PyThreadState* state = PyEval_SaveThread();
    const ZavStatus status = std::forward<Call>(call)();
    PyEval_RestoreThread(state);
    if (status != ZAV_STATUS_SUCCESS) raise_status(status);
}

// Destroys `handle` (leaving its owner an empty one) without the interpreter lock: a handle with metrics ends
// with a final export that may wait on the network for up to a second, and other Python threads (a
// collector in the same process among them) keep running meanwhile. Called from the destructor of the
// Python object, so the lock is kept while the interpreter finalises: taking it back then would end the
// thread inside that destructor.
template <class Handle>
void destroy_released(Handle& handle) noexcept {
    if (_Py_IsFinalizing()) return;  // the owner then destroys it with the lock held
    PyThreadState* state = PyEval_SaveThread();
    { const Handle gone = std::move(handle); }
    PyEval_RestoreThread(state);
}

// A Python reference kept across call_released: dropped normally while this thread holds the
// interpreter lock, and left behind when the thread is being ended by finalisation without the lock
// (decrementing it then would race the finalising thread), as the interpreter does with the frames of
// such threads.
template <class T>
class LockedRef {
  public:
    explicit LockedRef(T object) : object_(std::move(object)) {}
    ~LockedRef() {
        if (!PyGILState_Check()) object_.release();
    }
    LockedRef(const LockedRef&) = delete;
    LockedRef& operator=(const LockedRef&) = delete;

    T& get() { return object_; }
    // Hands the reference to the caller (to return it to Python).
    T take() { return std::move(object_); }

  private:
    T object_;
};

}  // namespace zav::python
