#pragma once

// What ProcessorAsync and VadAsync are made of: the core state, shared with the calls in flight so
// that it lives until the last of them has run; the queue that runs the instance's calls one at a
// time, in call order, on the processing pool; and the in-use flag, held only while arguments are read
// so that overlapping calls queue instead of raising.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <utility>

#include "include/zav_sdk.h"
#include "python/src/arguments.h"
#include "python/src/borrow_flag.h"
#include "python/src/processor.h"
#include "python/src/runtime.h"
#include "sdk/error.h"

namespace zav::python {

// Runs `call`, turning the StatusError of a configuration call into its status.
template <class Call>
ZavStatus status_of(Call&& call) noexcept {
    try {
        std::forward<Call>(call)();
        return ZAV_STATUS_SUCCESS;
    } catch (const sdk::StatusError& e) {
        return e.status();
    }
}

// `Core` holds the core handle `core` (with initialize, context and process) and the initialised mark,
// which only the instance's queued calls read and write.
template <class Core>
struct AsyncHandle {
    template <class Handle>
    explicit AsyncHandle(Handle handle)
        : core(std::make_shared<Core>(std::move(handle))),
          queue(std::make_shared<SerialQueue>(processing_pool())) {}

    // Initialises on the processing pool and waits for it (the constructor with a configuration).
    void initialize(const ProcessorConfig& config) {
        run_and_wait(*queue, [state = core.get(), config]() noexcept { return state->initialize(config); });
    }

    py::object initialize_async(py::handle config) {
        ProcessorConfig converted;
        {
            BorrowFlag::Shared hold(flag);
            converted = to_config(config, "config");
        }
        return start_call(
            *queue, [state = core, converted]() noexcept { return state->initialize(converted); },
            py::none());
    }

    // Creates a context after every call queued before; `Context` is the Python context type.
    template <class Context>
    std::unique_ptr<Context> get_context() {
        BorrowFlag::Shared hold(flag);
        std::optional<decltype(core->handle.context())> made;
        run_and_wait(*queue,
                     [&]() noexcept { return status_of([&] { made.emplace(core->handle.context()); }); });
        return std::make_unique<Context>(std::move(*made));
    }

    std::shared_ptr<Core> core;
    std::shared_ptr<SerialQueue> queue;
    BorrowFlag flag;
};

// The core state of one asynchronous instance over `Handle` (sdk::Processor or sdk::Vad).
template <class Handle>
struct AsyncCore {
    explicit AsyncCore(Handle made) : handle(std::move(made)) {}

    // A failed initialisation keeps the mark as it was.
    ZavStatus initialize(const ProcessorConfig& config) noexcept {
        return status_of([&] {
            handle.initialize(config.sample_rate, config.block_size, config.variable_block_size);
            initialized = true;
        });
    }

    Handle handle;
    bool initialized = false;
};

}  // namespace zav::python
