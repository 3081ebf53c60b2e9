#pragma once

#include <cstdint>

namespace zav::testing {

// Counts heap allocations (operator new and, outside sanitizer builds, malloc/calloc/realloc)
// made on the calling thread while a scope is alive. Linking this library installs the hooks.
class AllocationScope {
  public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;

    // Allocations seen since the scope opened.
    uint64_t count() const;

  private:
    uint64_t start_;
};

}  // namespace zav::testing
