/*
 * Measures deadlines in CPU cycles. Creating a timer stores the current cycle count and the
 * timeout converted to cycles. Expiry compares the cycles elapsed since that start with the stored
 * count. The wait helper polls a caller's condition until the condition holds or the deadline
 * passes.
 */
#include "toolbox/precise_timer.h"

#include "teko/core/check.h"

#include "teko_hal/cpu.h"

PreciseTimer precise_timer_create(uint32_t timeout_us) {
    const uint32_t cycles_per_us = teko_hal_cpu_get_cycles_per_us();
    // The timeout in cycles must fit in 32 bits. For example, at 180 cycles per µs the largest
    // accepted timeout is 23,860,928 µs.
    teko_check(cycles_per_us != 0 && timeout_us < 0xFFFFFFFFu / cycles_per_us);
    PreciseTimer timer{};
    timer.data[TimerDataIdxStart] = teko_hal_cpu_get_cycle_count();
    timer.data[TimerDataIdxValue] = timeout_us * cycles_per_us;
    return timer;
}

bool precise_timer_is_expired(PreciseTimer timer) {
    // Unsigned subtraction wraps, so the elapsed count stays correct across a rollover of the
    // cycle counter.
    const uint32_t elapsed = teko_hal_cpu_get_cycle_count() - timer.data[TimerDataIdxStart];
    return elapsed >= timer.data[TimerDataIdxValue];
}

bool precise_timer_wait_for(PreciseTimer timer, PreciseTimerCondition condition, void* context) {
    teko_check(condition != nullptr);
    for (;;) {
        // The condition is sampled before expiry. If both turn true together, the call reports
        // false, because success needs the condition to hold while time is still left.
        const bool holds = condition(context);
        const bool expired = precise_timer_is_expired(timer);
        if (holds || expired) {
            return holds && !expired;
        }
    }
}
