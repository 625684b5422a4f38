/*
 * Wraps the kernel's statically allocated software timers so that a caller's callback and context
 * run when a timer fires. Each TekoTimer embeds its kernel timer block and registers itself as the
 * timer's id, and timer_trampoline reads that id back to forward the expiry to cb_func. Start,
 * stop and delete are commands that block until the kernel accepts them. Freeing deletes the timer
 * and then flushes, which queues flush_epilogue behind the earlier commands and waits on an event
 * group on the stack, so the memory is released only after the timer service has caught up.
 */
#include "teko/core/timer.h"

#include "kernel/kernel.h"
#include "sync_internal.h"
#include "teko/core/check.h"

struct TekoTimer {
    KernelTimer container;  // must be first: the kernel hands back this block
    TekoTimerCallback cb_func;
    void* cb_context;
};

namespace {

void timer_trampoline(KernelTimer* kernel_timer) {
    // The id is the TekoTimer passed at creation, so this recovers the wrapper from the kernel's
    // block.
    auto* timer = static_cast<TekoTimer*>(kernel_timer_id(kernel_timer));
    teko_check(timer != nullptr);
    timer->cb_func(timer->cb_context);
}

// Runs in the timer service after everything queued before it.
void flush_epilogue(void* group, uint32_t) {
    // With the scheduler suspended, the waiting task cannot run and delete its stack-held group
    // before set_bits has returned.
    kernel_suspend_all();
    kernel_event_group_set_bits(static_cast<KernelEventGroup*>(group), 1);
    kernel_resume_all();
}

}  // namespace

TekoTimer* teko_timer_alloc(TekoTimerCallback callback, TekoTimerType type, void* context) {
    teko_check(!teko::sync::in_isr());
    teko_check(callback != nullptr);
    auto* timer = teko::sync::alloc_object<TekoTimer>();
    timer->cb_func = callback;
    timer->cb_context = context;
    // The real period comes with the first start.
    KernelTimer* handle = kernel_timer_create_static(
        &timer->container, nullptr, 1, type == TekoTimerTypePeriodic, timer, timer_trampoline);
    // The kernel must have used the embedded storage, or the id lookup and free would disagree.
    teko_check(handle == &timer->container);
    return timer;
}

void teko_timer_free(TekoTimer* timer) {
    teko_check(timer != nullptr);
    teko_check(!teko::sync::in_isr());
    teko_check(kernel_timer_delete(&timer->container, kKernelWaitForever));
    // Waits until the timer service has handled the delete, so no trampoline still reads the
    // memory freed next.
    teko_timer_flush();
    teko::sync::free_object(timer);
}

TekoStatus teko_timer_start(TekoTimer* timer, uint32_t ticks) {
    teko_check(timer != nullptr);
    teko_check(ticks != TekoWaitForever);
    // Setting the period also starts the timer and replaces the placeholder period of 1 given at
    // creation.
    if (!kernel_timer_change_period(&timer->container, ticks, kKernelWaitForever)) {
        return TekoStatusErrorResource;
    }
    return TekoStatusOk;
}

TekoStatus teko_timer_stop(TekoTimer* timer) {
    teko_check(timer != nullptr);
    teko_check(kernel_timer_stop(&timer->container, kKernelWaitForever));
    return TekoStatusOk;
}

void teko_timer_flush() {
    KernelEventGroup group{};
    teko_check(kernel_event_group_create_static(&group) == &group);
    teko_check(kernel_timer_pend_function_call(flush_epilogue, &group, 0, kKernelWaitForever));
    // Waits for bit 1 and clears it on exit; the only bit ever set here is 1, so anything else is
    // an error.
    const uint32_t bits = kernel_event_group_wait_bits(&group, 1, true, true, kKernelWaitForever);
    teko_check(bits == 1);
    kernel_event_group_delete(&group);
}
