// The event loop's own structures, shared by the loop, its timers and the object-side notify.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include "intrusive_list.h"
#include "sync_internal.h"
#include "teko/core/event_loop.h"
#include "teko/core/event_loop_timer.h"
#include "teko/core/thread.h"

struct TekoEventLoopItem {
    TekoEventLoop* owner;  // null once released while its callback runs
    uint32_t event;
    TekoEventLoopObject object;
    const TekoEventLoopContract* contract;
    TekoEventLoopEventCallback callback;
    void* callback_context;
    teko::sync::ListLink<TekoEventLoopItem> WaitingList;
};

struct TekoEventLoopTimer {
    TekoEventLoop* owner;
    TekoEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;
    uint32_t start_time;
    uint32_t next_interval;
    teko::sync::ListLink<TekoEventLoopTimer> TimerList;
    teko::sync::ListLink<TekoEventLoopTimer> TimerQueue;
    TekoEventLoopTimerRequest request;
    bool active;
    bool periodic;
};

struct TekoEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    TekoEventLoopTickCallback callback;
    void* callback_context;
};

struct TekoEventLoopCustom {
    uint32_t events;
    TekoEventLoopCustomCallback callback;
    void* context;
};

struct TekoEventLoopPendingEntry {
    TekoEventLoopPendingCallback callback;
    void* context;
    TekoEventLoopPendingEntry* next;
};

struct TekoEventLoopPendingQueue {
    TekoEventLoopPendingEntry* head;
    TekoEventLoopPendingEntry* tail;
};

namespace teko::sync {

using SubscriptionTree =
    std::map<TekoEventLoopObject, TekoEventLoopItem*, std::less<>,
             HeapAllocator<std::pair<const TekoEventLoopObject, TekoEventLoopItem*>>>;
using WaitingList = IntrusiveList<TekoEventLoopItem, &TekoEventLoopItem::WaitingList>;
using TimerList = IntrusiveList<TekoEventLoopTimer, &TekoEventLoopTimer::TimerList>;
using TimerQueue = IntrusiveList<TekoEventLoopTimer, &TekoEventLoopTimer::TimerQueue>;

}  // namespace teko::sync

struct TekoEventLoop {
    TekoThreadId thread_id;
    volatile TekoEventLoopState state;
    TekoEventLoopItem* volatile current_item;
    teko::sync::SubscriptionTree tree;
    teko::sync::WaitingList waiting_list;  // guarded by the critical section
    teko::sync::TimerList timer_list;
    teko::sync::TimerQueue timer_queue;
    TekoEventLoopPendingQueue pending_queue;
    TekoEventLoopTick tick;
    TekoEventLoopCustom custom;  // `events` guarded by the critical section
};

// Sets `flags` in the owner's wake-up word; safe from any thread or interrupt.
void teko_event_loop_raise(TekoEventLoop* loop, uint32_t flags);
// Queues the item for dispatch (once, however often it is notified) and wakes its loop.
void teko_event_loop_item_notify(TekoEventLoopItem* item);
bool teko_event_loop_is_owner_thread(const TekoEventLoop* loop);

// Timers (event_loop_timer.cpp).
void teko_event_loop_process_timer_queue(TekoEventLoop* loop);
bool teko_event_loop_process_expired_timers(TekoEventLoop* loop);
uint32_t teko_event_loop_get_timer_wait(TekoEventLoop* loop);
