/*
 * A single-thread event loop. The owner thread sleeps in kernel_notify_wait on one notification
 * index and wakes on flag bits raised by subscribed objects, timers, pending callbacks, custom
 * events or stop. Each wake handles at most one waiting subscription, then the timer queue, all
 * pending callbacks and the custom callback; expired timers or the tick follow on every pass,
 * including timeouts. Subscriptions are kept in a tree keyed by object and also stored in the
 * object's In or Out link slot, which the notify path reads from any context. The waiting list and
 * the custom bits are only touched under the critical section. Most calls must come from the owner
 * thread; stop and set_custom_event check only for a loop.
 */
#include "teko/core/event_loop.h"

#include "event_loop_internal.h"
#include "kernel/kernel.h"
#include "teko/core/check.h"
#include "teko/core/log.h"
#include "teko/core/message_queue.h"
#include "teko/core/semaphore.h"
#include "teko/core/stream_buffer.h"

using teko::sync::alloc_object;
using teko::sync::free_object;

namespace {

constexpr const char* kTag = "TekoEventLoop";

// The thread id is used directly as the kernel task that receives the loop's notifications.
KernelTask* owner_task(const TekoEventLoop* loop) {
    return static_cast<KernelTask*>(loop->thread_id);
}

void check_owner(const TekoEventLoop* loop) {
    teko_check(loop != nullptr);
    teko_check(teko_event_loop_is_owner_thread(loop));
}

// The link is fetched through the contract, so this works for any object type; the item's
// direction picks item_in or item_out.
TekoEventLoopItem** link_slot(TekoEventLoopItem* item) {
    TekoEventLoopLink* link = item->contract->get_link(item->object);
    return (item->event & TekoEventLoopEventMask) == TekoEventLoopEventIn ? &link->item_in
                                                                          : &link->item_out;
}

// Masks off the Once and Edge flag bits, leaving In or Out.
TekoEventLoopEvent direction_of(const TekoEventLoopItem* item) {
    return static_cast<TekoEventLoopEvent>(item->event & TekoEventLoopEventMask);
}

// ---- waiting list ----

void reraise_while_waiting(TekoEventLoop* loop) {
    // The Event bit was used up by the wake, and only one item is handled per pass, so another
    // wake is raised while items remain.
    bool more;
    {
        TekoCriticalSection critical;
        more = !loop->waiting_list.empty();
    }
    if (more) {
        teko_event_loop_raise(loop, TekoEventLoopFlagEvent);
    }
}

// current_item marks the item being dispatched, so an unsubscribe from inside the callback only
// clears owner instead of freeing the item. Edge items always get the callback. Level items get it
// only while the level holds, and come back Incomplete if the level is still high afterwards.
TekoEventLoopProcessStatus dispatch(TekoEventLoop* loop, TekoEventLoopItem* item) {
    loop->current_item = item;
    if ((item->event & TekoEventLoopEventFlagOnce) != 0) {
        // Unsubscribing first clears the object's slot before the callback; because this item is
        // current_item, unsubscribe only sets owner to null.
        teko_event_loop_unsubscribe(loop, item->object);
    }
    TekoEventLoopProcessStatus status = TekoEventLoopProcessStatusComplete;
    const TekoEventLoopEvent direction = direction_of(item);
    if ((item->event & TekoEventLoopEventFlagEdge) != 0) {
        item->callback(item->object, item->callback_context);
    } else if (item->contract->get_level(item->object, direction)) {
        item->callback(item->object, item->callback_context);
        // A released item's object may already be gone: only a live subscription is asked again.
        if (item->owner != nullptr && item->contract->get_level(item->object, direction)) {
            status = TekoEventLoopProcessStatusIncomplete;
        }
    }
    // Cleared before the owner check, so unsubscribes after this point free their item at once.
    loop->current_item = nullptr;
    if (item->owner == nullptr) {
        status = TekoEventLoopProcessStatusFreeLater;
    }
    return status;
}

// One item per pass, so that timers, pending callbacks and other objects get their turn.
void process_waiting_list(TekoEventLoop* loop) {
    TekoEventLoopItem* item;
    {
        TekoCriticalSection critical;
        // Popped under the lock because the notify path pushes from other threads and interrupts.
        item = loop->waiting_list.pop_front();
    }
    if (item == nullptr) {
        return;
    }
    switch (dispatch(loop, item)) {
        case TekoEventLoopProcessStatusComplete:
            reraise_while_waiting(loop);
            break;
        case TekoEventLoopProcessStatusIncomplete:
            // Requeued at the back, which also raises Event, so items already waiting run before
            // this one repeats.
            teko_event_loop_item_notify(item);
            break;
        case TekoEventLoopProcessStatusFreeLater:
            free_object(item);
            reraise_while_waiting(loop);
            break;
        default:
            // Only the three statuses above are valid; anything else is fatal.
            teko_crash(nullptr);
    }
}

// ---- pending callbacks and custom events ----

void process_pending(TekoEventLoop* loop) {
    TekoEventLoopPendingQueue& queue = loop->pending_queue;
    // Runs every entry, including those the callbacks add, before returning.
    while (queue.head != nullptr) {
        TekoEventLoopPendingEntry* entry = queue.head;
        entry->callback(entry->context);
        // Read after the call: the callback may have queued more behind this entry.
        queue.head = entry->next;
        if (queue.head == nullptr) {
            queue.tail = nullptr;
        }
        // Entries come from calloc in teko_event_loop_pend_callback, so they go back with free.
        free(entry);
    }
}

// Discards the entries without running them.
void drop_pending(TekoEventLoop* loop) {
    while (TekoEventLoopPendingEntry* entry = loop->pending_queue.head) {
        loop->pending_queue.head = entry->next;
        free(entry);
    }
    loop->pending_queue.tail = nullptr;
}

void process_custom(TekoEventLoop* loop) {
    // With no callback set, the bits stay stored; setting the callback later raises them again.
    if (loop->custom.callback == nullptr) {
        return;
    }
    uint32_t events;
    {
        TekoCriticalSection critical;
        // Swapped out under the lock, so bits set while the callback runs are kept for the next
        // wake.
        events = loop->custom.events;
        loop->custom.events = 0;
    }
    loop->custom.callback(events, loop->custom.context);
}

// ---- tick ----

uint32_t tick_wait(const TekoEventLoop* loop) {
    if (loop->tick.callback == nullptr) {
        // With no tick, the tick places no limit on the sleep.
        return TekoWaitForever;
    }
    // Unsigned subtraction keeps this right across tick wrap. For example interval 100, prev_time
    // 50 and now 120 give elapsed 70 and a wait of 30; at elapsed 130 the wait is 0.
    const uint32_t elapsed = teko_get_tick() - loop->tick.prev_time;
    return loop->tick.interval > elapsed ? loop->tick.interval - elapsed : 0;
}

void process_tick(TekoEventLoop* loop) {
    if (loop->tick.callback == nullptr) {
        return;
    }
    if (teko_get_tick() - loop->tick.prev_time >= loop->tick.interval) {
        // Advanced by one interval, not set to now, so the schedule stays aligned; after missed
        // intervals the wait is 0 and one tick runs per pass until it catches up.
        loop->tick.prev_time += loop->tick.interval;
        loop->tick.callback(loop->tick.callback_context);
    }
}

uint32_t wait_time(TekoEventLoop* loop) {
    const uint32_t timer = teko_event_loop_get_timer_wait(loop);
    const uint32_t tick = tick_wait(loop);
    // The loop sleeps until the earlier of the next timer and the next tick.
    return timer < tick ? timer : tick;
}

// Objects still subscribed when their loop goes must not keep a pointer to a freed item.
void release_subscriptions(TekoEventLoop* loop) {
    {
        // Every slot is cleared under the lock before any item is freed, so a concurrent notify
        // finds null.
        TekoCriticalSection critical;
        for (auto& [object, item] : loop->tree) {
            *link_slot(item) = nullptr;
        }
    }
    for (auto& [object, item] : loop->tree) {
        free_object(item);
    }
    loop->tree.clear();
}

}  // namespace

bool teko_event_loop_is_owner_thread(const TekoEventLoop* loop) {
    // Never true in an interrupt, even if the interrupted thread owns the loop.
    return !teko::sync::in_isr() && teko_thread_get_current_id() == loop->thread_id;
}

// Binds the loop to the calling thread and clears any stale notification state and bits on the
// loop's index. It installs the stop-on-exit signal callback only when the thread has none.
TekoEventLoop* teko_event_loop_alloc() {
    teko_check(!teko::sync::in_isr());
    TekoThread* thread = teko_thread_get_current();
    teko_check(thread != nullptr);
    auto* loop = alloc_object<TekoEventLoop>();
    loop->thread_id = teko_thread_get_id(thread);
    kernel_notify_state_clear(owner_task(loop), kTekoEventLoopNotifyIndex);
    kernel_notify_value_clear(owner_task(loop), kTekoEventLoopNotifyIndex, 0xFFFFFFFFu);
    // An existing signal callback is kept, so such a loop does not stop on an exit signal by
    // itself.
    if (teko_thread_get_signal_callback(thread) == nullptr) {
        teko_thread_set_signal_callback(thread, teko_event_loop_signal_callback, loop);
    }
    return loop;
}

// Must run on the owner thread after run has returned. The signal callback is removed only if it
// belongs to this loop. Remaining subscriptions are released and pending callbacks are dropped
// without running; notification bits still set are cleared and logged at debug level.
void teko_event_loop_free(TekoEventLoop* loop) {
    check_owner(loop);
    teko_check(loop->state == TekoEventLoopStateStopped);
    TekoThread* thread = teko_thread_get_current();
    if (thread->signal_callback == teko_event_loop_signal_callback &&
        thread->signal_context == loop) {
        teko_thread_set_signal_callback(thread, nullptr, nullptr);
    }
    // Queued timer requests are processed before timer_list is required to be empty.
    teko_event_loop_process_timer_queue(loop);
    teko_check(loop->timer_list.empty());
    {
        TekoCriticalSection critical;
        teko_check(loop->waiting_list.empty());
    }
    release_subscriptions(loop);
    drop_pending(loop);
    const uint32_t left =
        kernel_notify_value_clear(owner_task(loop), kTekoEventLoopNotifyIndex, 0xFFFFFFFFu);
    kernel_notify_state_clear(owner_task(loop), kTekoEventLoopNotifyIndex);
    if (left != 0) {
        TEKO_LOG_D(kTag, "Some events were not processed: 0x%lx", static_cast<unsigned long>(left));
    }
    free_object(loop);
}

void teko_event_loop_run(TekoEventLoop* loop) {
    check_owner(loop);
    if (loop->tick.callback != nullptr) {
        // Restarted here so the first tick comes one interval after run starts.
        loop->tick.prev_time = teko_get_tick();
    }
    loop->state = TekoEventLoopStateRunning;
    for (;;) {
        uint32_t flags = 0;
        if (kernel_notify_wait(kTekoEventLoopNotifyIndex, 0, TekoEventLoopFlagAll, &flags,
                               wait_time(loop))) {
            // Stop is checked first and returns at once; the other bits of the same wake are not
            // handled.
            if ((flags & TekoEventLoopFlagStop) != 0) {
                // Setting Stopped here is what allows teko_event_loop_free to proceed.
                loop->state = TekoEventLoopStateStopped;
                return;
            }
            if ((flags & TekoEventLoopFlagEvent) != 0) {
                process_waiting_list(loop);
            }
            if ((flags & TekoEventLoopFlagTimer) != 0) {
                teko_event_loop_process_timer_queue(loop);
            }
            if ((flags & TekoEventLoopFlagPending) != 0) {
                process_pending(loop);
            }
            if ((flags & TekoEventLoopFlagCustom) != 0) {
                process_custom(loop);
            }
        }
        // The tick runs only on passes where no expired timer ran.
        if (!teko_event_loop_process_expired_timers(loop)) {
            process_tick(loop);
        }
    }
}

void teko_event_loop_stop(TekoEventLoop* loop) {
    teko_check(loop != nullptr);
    teko_event_loop_raise(loop, TekoEventLoopFlagStop);
}

// Allows one subscription per object in a loop, and an object slot can hold only one item per
// direction. The item goes into the tree outside the lock, then into the object's slot under the
// lock, where the notify path can see it.
void teko_event_loop_object_subscribe(TekoEventLoop* loop, TekoEventLoopObject object,
                                      const TekoEventLoopContract* contract, uint32_t event,
                                      TekoEventLoopEventCallback callback, void* context) {
    check_owner(loop);
    teko_check(object != nullptr);
    teko_check(contract != nullptr);
    teko_check(callback != nullptr);
    teko_check(!loop->tree.contains(object));
    const uint32_t direction = event & TekoEventLoopEventMask;
    // Only In or Out is accepted; any other direction is fatal.
    if (direction != TekoEventLoopEventIn && direction != TekoEventLoopEventOut) {
        teko_crash(nullptr);
    }
    auto* item = alloc_object<TekoEventLoopItem>();
    item->owner = loop;
    item->event = event;
    item->object = object;
    item->contract = contract;
    item->callback = callback;
    item->callback_context = context;
    loop->tree.emplace(object, item);

    TekoCriticalSection critical;
    TekoEventLoopItem** slot = link_slot(item);
    teko_check(*slot == nullptr);
    *slot = item;
    // What was queued before the subscription is delivered too.
    if ((event & TekoEventLoopEventFlagEdge) == 0 &&
        contract->get_level(object, static_cast<TekoEventLoopEvent>(direction))) {
        teko_event_loop_item_notify(item);
    }
}

// These three wrappers differ only in the contract that tells the loop how to reach each object
// type's link and level.
void teko_event_loop_subscribe_message_queue(TekoEventLoop* loop, TekoMessageQueue* queue,
                                             uint32_t event, TekoEventLoopEventCallback callback,
                                             void* context) {
    teko_event_loop_object_subscribe(loop, queue, &teko_message_queue_event_loop_contract, event,
                                     callback, context);
}

void teko_event_loop_subscribe_stream_buffer(TekoEventLoop* loop, TekoStreamBuffer* stream_buffer,
                                             uint32_t event, TekoEventLoopEventCallback callback,
                                             void* context) {
    teko_event_loop_object_subscribe(loop, stream_buffer, &teko_stream_buffer_event_loop_contract,
                                     event, callback, context);
}

void teko_event_loop_subscribe_semaphore(TekoEventLoop* loop, TekoSemaphore* semaphore,
                                         uint32_t event, TekoEventLoopEventCallback callback,
                                         void* context) {
    teko_event_loop_object_subscribe(loop, semaphore, &teko_semaphore_event_loop_contract, event,
                                     callback, context);
}

// Removes the item from the tree, clears the object's slot and takes the item off the waiting
// list, all under the lock, so no later notify or pass can reach it. If the item is the one being
// dispatched, freeing it is left to the dispatcher.
void teko_event_loop_unsubscribe(TekoEventLoop* loop, TekoEventLoopObject object) {
    check_owner(loop);
    auto found = loop->tree.find(object);
    teko_check(found != loop->tree.end());
    TekoEventLoopItem* item = found->second;
    teko_check(item != nullptr && item->owner == loop);
    loop->tree.erase(found);
    {
        TekoCriticalSection critical;
        TekoEventLoopItem** slot = link_slot(item);
        teko_check(*slot == item);
        *slot = nullptr;
        if (loop->waiting_list.contains(item)) {
            loop->waiting_list.remove(item);
        }
    }
    if (item == loop->current_item) {
        item->owner = nullptr;  // the dispatcher frees it after the callback
    } else {
        free_object(item);
    }
}

bool teko_event_loop_is_subscribed(TekoEventLoop* loop, TekoEventLoopObject object) {
    check_owner(loop);
    return loop->tree.contains(object);
}

// Runs on the owner thread only. The entry is appended at the tail, so callbacks run in the order
// they were pended; calloc leaves next null.
void teko_event_loop_pend_callback(TekoEventLoop* loop, TekoEventLoopPendingCallback callback,
                                   void* context) {
    check_owner(loop);
    teko_check(callback != nullptr);
    auto* entry =
        static_cast<TekoEventLoopPendingEntry*>(calloc(1, sizeof(TekoEventLoopPendingEntry)));
    entry->callback = callback;
    entry->context = context;
    TekoEventLoopPendingQueue& queue = loop->pending_queue;
    if (queue.tail != nullptr) {
        queue.tail->next = entry;
    } else {
        queue.head = entry;
    }
    queue.tail = entry;
    teko_event_loop_raise(loop, TekoEventLoopFlagPending);
}

// Bits set before any callback existed are raised again here, so they are delivered on the next
// wake.
void teko_event_loop_set_custom_event_callback(TekoEventLoop* loop,
                                               TekoEventLoopCustomCallback callback,
                                               void* context) {
    check_owner(loop);
    teko_check(callback != nullptr);
    loop->custom.callback = callback;
    loop->custom.context = context;
    bool pending;
    {
        TekoCriticalSection critical;
        pending = loop->custom.events != 0;
    }
    if (pending) {
        teko_event_loop_raise(loop, TekoEventLoopFlagCustom);
    }
}

// Callable from any context. Bits are ORed, so several sets before one wake arrive together; for
// example 0x1 then 0x4 give the callback 0x5.
void teko_event_loop_set_custom_event(TekoEventLoop* loop, uint32_t events) {
    teko_check(loop != nullptr);
    {
        TekoCriticalSection critical;
        loop->custom.events |= events;
    }
    teko_event_loop_raise(loop, TekoEventLoopFlagCustom);
}

void teko_event_loop_set_tick(TekoEventLoop* loop, uint32_t interval,
                              TekoEventLoopTickCallback callback, void* context) {
    check_owner(loop);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    // Starting from now, the first tick comes one interval after this call.
    loop->tick.prev_time = teko_get_tick();
}

// Handles only TekoSignalExit, by stopping the loop and returning true; any other signal returns
// false.
bool teko_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    teko_assert(context != nullptr);
    if (signal != TekoSignalExit) {
        return false;
    }
    teko_event_loop_stop(static_cast<TekoEventLoop*>(context));
    return true;
}
