// Spin-wait deadlines on the processor's cycle counter, for waits shorter than a tick.
#pragma once

#include <cstdint>

enum PreciseTimerDataIdx : uint32_t {
    TimerDataIdxStart = 0,  // cycle counter at creation
    TimerDataIdxValue = 1,  // timeout in cycles
};

struct PreciseTimer {
    uint32_t data[2];
};

using PreciseTimerCondition = bool (*)(void* context);

PreciseTimer precise_timer_create(uint32_t timeout_us);
bool precise_timer_is_expired(PreciseTimer timer);
// Polls `condition` without sleeping until it holds or the timer expires; true only when the
// condition held at a check where the timer had not yet expired.
bool precise_timer_wait_for(PreciseTimer timer, PreciseTimerCondition condition, void* context);
