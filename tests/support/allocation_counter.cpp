/*
 * Counts heap allocations per thread by replacing the global operator new and delete family and,
 * when no sanitizer is active, malloc, calloc, realloc, posix_memalign and aligned_alloc. Every
 * hook calls note_allocation, which bumps a thread-local total only while at least one
 * AllocationScope is open on that thread. A scope records the total when it is constructed, and
 * count() returns how far it has moved since. Under sanitizers operator new counts itself;
 * otherwise the malloc it reaches does the counting, so each allocation is counted once.
 */
#include "tests/support/allocation_counter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZAV_COUNT_MALLOC 1
#else
#define ZAV_COUNT_MALLOC 0
#endif

namespace {

thread_local uint64_t t_allocations = 0;
thread_local int t_open_scopes = 0;

void note_allocation() noexcept {
    // Scopes nest: if an outer scope opens at total 5, one allocation follows, an inner scope
    // opens at 6 and two more follow, then the inner count is 2 and the outer is 3.
    if (t_open_scopes > 0) ++t_allocations;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    // With the malloc hooks installed the underlying malloc call is what gets counted.
    if (!ZAV_COUNT_MALLOC) note_allocation();
    void* p = nullptr;
    // The plain and nothrow forms pass alignment 0 and so always take this branch.
    if (alignment <= alignof(std::max_align_t)) {
        // A zero-size request still asks for one byte, or one alignment unit below, so every new
        // gets its own pointer.
        p = std::malloc(size == 0 ? 1 : size);
    } else if (posix_memalign(&p, alignment, size == 0 ? alignment : size) != 0) {
        p = nullptr;
    }
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace zav::testing {

AllocationScope::AllocationScope() : start_(t_allocations) {
    ++t_open_scopes;
}
AllocationScope::~AllocationScope() {
    --t_open_scopes;
}
uint64_t AllocationScope::count() const {
    return t_allocations - start_;
}

}  // namespace zav::testing

// Global replacements. operator new is counted here; malloc and friends are counted through the
// glibc entry points below. Sanitizers own malloc themselves, so there only operator new is counted.
void* operator new(std::size_t size) {
    return allocate_or_throw(size, 0);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size, 0);
}
void* operator new(std::size_t size, std::align_val_t al) {
    return allocate_or_throw(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
    return allocate_or_throw(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate_or_throw(size, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate_or_throw(size, 0);
    } catch (...) {
        return nullptr;
    }
}
// Every delete form calls std::free, as every block handed out here comes from malloc or
// posix_memalign.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

#if ZAV_COUNT_MALLOC
extern "C" {
// These glibc internal entry points do the real allocation, so the replacements below can allocate
// without calling themselves.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t size) {
    note_allocation();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    note_allocation();
    return __libc_realloc(p, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    note_allocation();
    void* p = __libc_memalign(alignment, size);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    note_allocation();
    return __libc_memalign(alignment, size);
}
}
#endif
