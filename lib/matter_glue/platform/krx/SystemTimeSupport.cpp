/*
 * Derives Matter's clocks from kernel ticks. A 64-bit tick count combines the 32-bit tick with a
 * count of wraps, and is scaled by the tick frequency. Real time is kept as a boot offset, where 0
 * means unset.
 */
#include <cstdint>

#include "matter/system/SystemClock.h"
#include "teko/core/thread.h"

namespace chip::System::Clock {
namespace {

// Real time at boot; 0 until someone sets the clock.
uint64_t sBootTimeUS = 0;
uint32_t sNumOfOverflows = 0;
uint32_t sLastTick = 0;

constexpr uint64_t kRealTimeAtInitUs = kChipEpochSecondsSinceUnixEpoch * 1000000ull;

// Ticks since boot: the overflow count in the high word.
uint64_t ticks_since_boot() {
    // Interrupt-context calls read the tick without detecting a wrap; only calls made outside
    // interrupt context advance the overflow count.
    if (teko_kernel_is_irq_or_masked()) {
        const uint32_t tick = kernel_tick_count_from_isr();
        return (static_cast<uint64_t>(sNumOfOverflows) << 32) | tick;
    }
    TekoCriticalSection critical;
    const uint32_t tick = teko_get_tick();
    if (tick < sLastTick) {
        ++sNumOfOverflows;
    }
    sLastTick = tick;
    return (static_cast<uint64_t>(sNumOfOverflows) << 32) | tick;
}

}  // namespace

#if OSTREL_TARGET_SIM
void ResetClockForBoot() {
    sBootTimeUS = 0;
    sNumOfOverflows = 0;
    sLastTick = 0;
}
#endif

Microseconds64 GetMonotonicMicroseconds64() {
    return Microseconds64(ticks_since_boot() * 1000000ull / teko_kernel_get_tick_frequency());
}

Milliseconds64 GetMonotonicMilliseconds64() {
    return Milliseconds64(ticks_since_boot() * 1000ull / teko_kernel_get_tick_frequency());
}

Microseconds64 GetClock_Monotonic() {
    return GetMonotonicMicroseconds64();
}

CHIP_ERROR GetClock_RealTime(Microseconds64& /*now*/) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& now) {
    if (sBootTimeUS == 0) {
        return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
    }
    now = Milliseconds64((GetMonotonicMicroseconds64().count() + sBootTimeUS) / 1000);
    return CHIP_NO_ERROR;
}

CHIP_ERROR SetClock_RealTime(Microseconds64 now) {
    const uint64_t monotonic = GetMonotonicMicroseconds64().count();
    // If the given time is not past the monotonic time the offset is 0, which reads as unset, so
    // SetClock_RealTime(0) clears real time.
    sBootTimeUS = now.count() > monotonic ? now.count() - monotonic : 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR InitClock_RealTime() {
    return SetClock_RealTime(Microseconds64(kRealTimeAtInitUs));
}

}  // namespace chip::System::Clock
