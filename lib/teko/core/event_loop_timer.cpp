/*
 * Manages event-loop timers by deferring every change to the loop that owns them. Start, stop and
 * free only record a request on the timer, put it once into the loop's timer_queue and raise the
 * timer flag. The loop later calls teko_event_loop_process_timer_queue, which applies each
 * request, frees timers and keeps armed timers in timer_list sorted by time left.
 * teko_event_loop_process_expired_timers fires at most the head of that list per call, and
 * teko_event_loop_get_timer_wait tells the loop how long it may sleep. The public calls check that
 * they run on the loop's owner thread.
 */
#include "teko/core/event_loop_timer.h"

#include "event_loop_internal.h"
#include "teko/core/check.h"

namespace {

void check_timer(const TekoEventLoopTimer* timer) {
    teko_check(timer != nullptr);
    teko_check(teko_event_loop_is_owner_thread(timer->owner));
}

// Unsigned subtraction keeps elapsed correct across tick wrap: start 4294967290 and now 5 give 11.
// An overdue timer reports 0.
uint32_t remaining(const TekoEventLoopTimer* timer, uint32_t now) {
    const uint32_t elapsed = now - timer->start_time;
    return timer->interval > elapsed ? timer->interval - elapsed : 0;
}

// A later request replaces an earlier one; nothing may follow a free.
void post_request(TekoEventLoopTimer* timer, TekoEventLoopTimerRequest request) {
    TekoEventLoop* loop = timer->owner;
    // A queued request is taken out first so the timer sits in the queue only once; a pending Free
    // can never be replaced.
    if (timer->request != TekoEventLoopTimerRequestNone) {
        teko_check(timer->request != TekoEventLoopTimerRequestFree);
        loop->timer_queue.remove(timer);
    }
    timer->request = request;
    loop->timer_queue.push_back(timer);
    teko_event_loop_raise(loop, TekoEventLoopFlagTimer);
}

// Armed timers stay sorted by time left; equal times keep the order they were armed in.
void schedule_timer(TekoEventLoop* loop, TekoEventLoopTimer* timer) {
    TekoCriticalSection critical;
    const uint32_t now = teko_get_tick();
    const uint32_t left = remaining(timer, now);
    // Walks from the back past timers with more time left, so the new timer lands after every
    // timer due at or before it.
    TekoEventLoopTimer* position = loop->timer_list.back();
    while (position != nullptr && remaining(position, now) > left) {
        position = teko::sync::TimerList::prev(position);
    }
    loop->timer_list.insert_after(position, timer);
}

}  // namespace

TekoEventLoopTimer* teko_event_loop_timer_alloc(TekoEventLoop* loop,
                                                TekoEventLoopTimerCallback callback,
                                                TekoEventLoopTimerType type, void* context) {
    teko_check(loop != nullptr);
    teko_check(teko_event_loop_is_owner_thread(loop));
    teko_check(callback != nullptr);
    teko_check(type <= TekoEventLoopTimerTypePeriodic);
    auto* timer = teko::sync::alloc_object<TekoEventLoopTimer>();
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == TekoEventLoopTimerTypePeriodic;
    return timer;
}

void teko_event_loop_timer_start(TekoEventLoopTimer* timer, uint32_t interval) {
    check_timer(timer);
    teko_check(timer->request != TekoEventLoopTimerRequestFree);
    // Kept apart from interval, which an armed timer keeps using until the loop applies this
    // start.
    timer->next_interval = interval;
    post_request(timer, TekoEventLoopTimerRequestStart);
}

void teko_event_loop_timer_stop(TekoEventLoopTimer* timer) {
    check_timer(timer);
    post_request(timer, TekoEventLoopTimerRequestStop);
}

void teko_event_loop_timer_free(TekoEventLoopTimer* timer) {
    check_timer(timer);
    post_request(timer, TekoEventLoopTimerRequestFree);
}

bool teko_event_loop_timer_is_running(TekoEventLoopTimer* timer) {
    check_timer(timer);
    // active changes only when the loop applies a request or a once timer fires, so it is still
    // false right after start.
    return timer->active;
}

void teko_event_loop_process_timer_queue(TekoEventLoop* loop) {
    while (TekoEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        // Removed before the request is applied, so a restart re-sorts the timer and a stopped or
        // freed timer is no longer armed.
        if (loop->timer_list.contains(timer)) {
            loop->timer_list.remove(timer);
        }
        switch (timer->request) {
            case TekoEventLoopTimerRequestStart:
                timer->active = true;
                timer->interval = timer->next_interval;
                timer->start_time = teko_get_tick();
                timer->request = TekoEventLoopTimerRequestNone;
                schedule_timer(loop, timer);
                break;
            case TekoEventLoopTimerRequestStop:
                timer->active = false;
                timer->request = TekoEventLoopTimerRequestNone;
                break;
            case TekoEventLoopTimerRequestFree:
                teko::sync::free_object(timer);
                break;
            default:
                // Reached only for a queued timer with no known request; it crashes.
                teko_crash(nullptr);
        }
    }
}

bool teko_event_loop_process_expired_timers(TekoEventLoop* loop) {
    TekoEventLoopTimer* timer = loop->timer_list.front();
    if (timer == nullptr) {
        return false;
    }
    const uint32_t now = teko_get_tick();
    const uint32_t elapsed = now - timer->start_time;
    // Only the head can be due, since the list is sorted. A timer with a stop or free still queued
    // is not fired; the loop applies that request first.
    if (elapsed < timer->interval || timer->request == TekoEventLoopTimerRequestStop ||
        timer->request == TekoEventLoopTimerRequestFree) {
        return false;
    }
    loop->timer_list.remove(timer);
    if (timer->periodic) {
        // Missed periods are skipped, and the phase of the first start is kept.
        if (timer->interval != 0) {
            // Example: interval 100, start 0, first served at 350. Elapsed 350 moves start_time to
            // 300, so the next firing is at 400.
            timer->start_time += elapsed / timer->interval * timer->interval;
        } else {
            // Interval 0 restarts from now, so the timer stays due on every pass.
            timer->start_time = now;
        }
        // Rescheduled before the callback runs, so the callback can stop, restart or free the
        // timer through a request.
        schedule_timer(loop, timer);
    } else {
        timer->active = false;
    }
    timer->callback(timer->context);
    return true;
}

uint32_t teko_event_loop_get_timer_wait(TekoEventLoop* loop) {
    TekoEventLoopTimer* first = loop->timer_list.front();
    // Returns the head's time left, 0 when it is overdue, or TekoWaitForever when no timer is
    // armed.
    return first == nullptr ? TekoWaitForever : remaining(first, teko_get_tick());
}
