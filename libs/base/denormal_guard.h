#pragma once

#include <xmmintrin.h>

namespace zav {

// Flushes denormal results to zero and reads denormal inputs as zero (the MXCSR FTZ and DAZ bits) for the
// guard's lifetime, and gives the caller back its own floating-point control state afterwards.
//
// Audio decaying towards silence passes through the denormal range, where every multiply costs tens of
// cycles more; at audio levels those values are inaudible, so the processing calls treat them as zero.
// The caller's MXCSR (rounding mode, exception masks, FTZ/DAZ) is restored whatever it was, including the
// sticky exception flags raised meanwhile, so a call leaves no trace in the caller's floating-point state.
//
// The compiler does not see that arithmetic depends on the MXCSR, so each switch is also a compiler memory
// barrier: the audio the guarded code reads and writes stays between the two switches.
class DenormalGuard {
  public:
    DenormalGuard() noexcept : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
        asm volatile("" ::: "memory");
    }
    ~DenormalGuard() {
        asm volatile("" ::: "memory");
        _mm_setcsr(saved_);
    }

    DenormalGuard(const DenormalGuard&) = delete;
    DenormalGuard& operator=(const DenormalGuard&) = delete;

    static constexpr unsigned kFlushToZero = 0x8000;       // MXCSR bit 15
    static constexpr unsigned kDenormalsAreZero = 0x0040;  // MXCSR bit 6

  private:
    unsigned saved_;
};

}  // namespace zav
