// The notify path of the event loop: called by objects from any thread or interrupt, so it only
// links the subscription into the loop's intrusive waiting list and sets a wake-up bit.
#include "event_loop_internal.h"
#include "kernel/kernel.h"
#include "teko/core/check.h"

void teko_event_loop_raise(TekoEventLoop* loop, uint32_t flags) {
    auto* task = static_cast<KernelTask*>(loop->thread_id);
    if (teko::sync::in_isr()) {
        bool woken = false;
        kernel_notify_from_isr(task, kTekoEventLoopNotifyIndex, flags, KernelNotifyActionSetBits,
                               nullptr, &woken);
        teko::sync::yield_from_isr(woken);
    } else {
        kernel_notify(task, kTekoEventLoopNotifyIndex, flags, KernelNotifyActionSetBits, nullptr);
    }
}

namespace {

// Caller holds the critical section.
void item_notify_locked(TekoEventLoopItem* item) {
    TekoEventLoop* loop = item->owner;
    teko_assert(loop != nullptr);
    if (!loop->waiting_list.contains(item)) {
        loop->waiting_list.push_back(item);
    }
    teko_event_loop_raise(loop, TekoEventLoopFlagEvent);
}

}  // namespace

void teko_event_loop_item_notify(TekoEventLoopItem* item) {
    TekoCriticalSection critical;
    item_notify_locked(item);
}

void teko_event_loop_link_notify(TekoEventLoopLink* link, TekoEventLoopEvent event) {
    teko_check(link != nullptr);
    if (event != TekoEventLoopEventIn && event != TekoEventLoopEventOut) {
        teko_crash(nullptr);
    }
    // The slot is read under the same lock that unsubscribe clears it under, so a notify never
    // reaches an item that is being freed.
    TekoCriticalSection critical;
    TekoEventLoopItem* item = event == TekoEventLoopEventIn ? link->item_in : link->item_out;
    if (item != nullptr) {
        item_notify_locked(item);
    }
}
