#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>

namespace zav::python {

// The in-use flag of every Python object that wraps a core handle. Methods that change the object
// take it exclusively, read-only methods take it shared; a conflicting call raises RuntimeError at
// once instead of waiting, also while the holder runs with the interpreter lock released.
class BorrowFlag {
  public:
    // RAII shared hold; raises "Already mutably borrowed" when an exclusive hold exists.
    class Shared {
      public:
        explicit Shared(BorrowFlag& flag) : flag_(flag) {
            int64_t state = flag_.state_.load(std::memory_order_relaxed);
            do {
                if (state == kExclusive) throw_runtime_error("Already mutably borrowed");
            } while (!flag_.state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire));
        }
        ~Shared() { flag_.state_.fetch_sub(1, std::memory_order_release); }
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;

      private:
        BorrowFlag& flag_;
    };

    // RAII exclusive hold; raises "Already borrowed" when any hold exists.
    class Exclusive {
      public:
        explicit Exclusive(BorrowFlag& flag) : flag_(flag) {
            int64_t expected = 0;
            if (!flag_.state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire)) {
                throw_runtime_error("Already borrowed");
            }
        }
        ~Exclusive() { flag_.state_.store(0, std::memory_order_release); }
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;

      private:
        BorrowFlag& flag_;
    };

  private:
    static constexpr int64_t kExclusive = -1;

    [[noreturn]] static void throw_runtime_error(const char* message) {
        PyErr_SetString(PyExc_RuntimeError, message);
        throw pybind11::error_already_set();
    }

    // 0 free, n > 0 shared holders, -1 one exclusive holder.
    std::atomic<int64_t> state_{0};
};

}  // namespace zav::python
