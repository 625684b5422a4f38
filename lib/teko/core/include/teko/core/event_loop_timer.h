// Timers that live inside one event loop: callbacks run in the loop's thread between other
// events. Every change is a request the loop applies on its next pass, so a timer may be started,
// stopped or freed from its own callback. Owner thread only.
#pragma once

#include <cstdint>

struct TekoEventLoop;
struct TekoEventLoopTimer;

enum TekoEventLoopTimerType : uint32_t {
    TekoEventLoopTimerTypeOnce = 0,
    TekoEventLoopTimerTypePeriodic = 1,
};

enum TekoEventLoopTimerRequest : uint8_t {
    TekoEventLoopTimerRequestNone = 0,
    TekoEventLoopTimerRequestStart = 1,
    TekoEventLoopTimerRequestStop = 2,
    TekoEventLoopTimerRequestFree = 3,
};

using TekoEventLoopTimerCallback = void (*)(void* context);

TekoEventLoopTimer* teko_event_loop_timer_alloc(TekoEventLoop* loop,
                                                TekoEventLoopTimerCallback callback,
                                                TekoEventLoopTimerType type, void* context);
// (Re)starts the timer from now with `interval` ticks once the loop applies the request.
void teko_event_loop_timer_start(TekoEventLoopTimer* timer, uint32_t interval);
void teko_event_loop_timer_stop(TekoEventLoopTimer* timer);
// The memory goes when the loop applies the request; nothing may follow a free.
void teko_event_loop_timer_free(TekoEventLoopTimer* timer);
// Armed, as of the last time the loop applied requests.
bool teko_event_loop_timer_is_running(TekoEventLoopTimer* timer);
