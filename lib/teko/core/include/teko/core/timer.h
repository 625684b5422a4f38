// Kernel software timers: the callback runs in the kernel's timer service thread, not in an event
// loop (event-loop timers are in event_loop_timer.h).
#pragma once

#include <cstdint>

#include "teko/core/common.h"

enum TekoTimerType : uint32_t {
    TekoTimerTypeOnce = 0,
    TekoTimerTypePeriodic = 1,
};

using TekoTimerCallback = void (*)(void* context);

struct TekoTimer;

TekoTimer* teko_timer_alloc(TekoTimerCallback callback, TekoTimerType type, void* context);
// Once this returns the callback can no longer run.
void teko_timer_free(TekoTimer* timer);
// Sets the period and (re)starts the timer from now.
TekoStatus teko_timer_start(TekoTimer* timer, uint32_t ticks);
TekoStatus teko_timer_stop(TekoTimer* timer);
// Returns once the timer service has handled every command queued before the call.
void teko_timer_flush();
