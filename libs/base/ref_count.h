#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <utility>

#include "libs/base/check.h"

namespace zav {

// Intrusive atomic reference count: the one counted-sharing mechanism of the library.
// Shared read-only objects (models, parameter states) derive from it and are held through Ref<T>.
class RefCounted {
  public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    void add_ref() const noexcept {
        const uint32_t previous = count_.fetch_add(1, std::memory_order_relaxed);
        ZAV_CHECK(previous != std::numeric_limits<uint32_t>::max(), "reference count overflow");
    }

    // Returns true when this was the last reference.
    bool release() const noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    uint32_t use_count() const noexcept { return count_.load(std::memory_order_relaxed); }

  protected:
    ~RefCounted() = default;

  private:
    mutable std::atomic<uint32_t> count_{1};
};

// Owning pointer to a RefCounted object. Adopts the initial reference of a freshly created object.
template <class T>
class Ref {
  public:
    Ref() = default;

    // Takes ownership of the reference `object` was created with.
    static Ref adopt(T* object) noexcept {
        Ref ref;
        ref.ptr_ = object;
        return ref;
    }

    template <class... Args>
    static Ref make(Args&&... args) {
        return adopt(new T(std::forward<Args>(args)...));
    }

    Ref(const Ref& other) noexcept : ptr_(other.ptr_) {
        if (ptr_) ptr_->add_ref();
    }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { reset(); }

    void reset() noexcept {
        if (ptr_ && ptr_->release()) delete ptr_;
        ptr_ = nullptr;
    }

    T* get() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

  private:
    T* ptr_ = nullptr;
};

}  // namespace zav
