/*
 * Event flags built on a kernel event group created statically inside each TekoEventFlag, with an
 * event-loop link so a loop can subscribe to the flag. set notifies the link with In when a
 * requested bit reads set; clear notifies Out when a requested bit was set before; a satisfied
 * wait notifies Out. Alloc, free and wait must run outside interrupts. set and clear take a
 * separate from-ISR path when called from an interrupt.
 */
#include "teko/core/event_flag.h"

#include "kernel/kernel.h"
#include "sync_internal.h"
#include "teko/core/check.h"
#include "teko/core/event_loop_link.h"

using teko::sync::in_isr;

struct TekoEventFlag {
    KernelEventGroup container;  // must be first: the kernel hands back this block
    TekoEventLoopLink event_loop_link;
};

TekoEventFlag* teko_event_flag_alloc() {
    teko_check(!in_isr());
    auto* flag = teko::sync::alloc_object<TekoEventFlag>();
    // The create call must hand back the block it was given; any other result fails the check.
    teko_check(kernel_event_group_create_static(&flag->container) == &flag->container);
    return flag;
}

void teko_event_flag_free(TekoEventFlag* flag) {
    teko_check(flag != nullptr);
    teko_check(!in_isr());
    // Freeing a subscribed flag would leave the loop's item pointing into freed memory.
    teko_check(!teko_event_loop_link_is_subscribed(&flag->event_loop_link));
    kernel_event_group_delete(&flag->container);
    teko::sync::free_object(flag);
}

uint32_t teko_event_flag_set(TekoEventFlag* flag, uint32_t flags) {
    teko_check(flag != nullptr);
    teko_check(flags < kTekoEventFlagLimit);
    // Held across both the bit change and the link notify.
    TekoCriticalSection critical;
    uint32_t result;
    if (in_isr()) {
        bool woken = false;
        // If the from-ISR request cannot be queued, the call returns TekoFlagErrorResource and the
        // link is not notified.
        if (!kernel_event_group_set_bits_from_isr(&flag->container, flags, &woken)) {
            return TekoFlagErrorResource;
        }
        teko::sync::yield_from_isr(woken);
        // The new value is not known on this path, so the requested bits are reported as the
        // result.
        result = flags;
    } else {
        result = kernel_event_group_set_bits(&flag->container, flags);
    }
    if ((result & flags) != 0) {
        teko_event_loop_link_notify(&flag->event_loop_link, TekoEventLoopEventIn);
    }
    return result;
}

uint32_t teko_event_flag_clear(TekoEventFlag* flag, uint32_t flags) {
    teko_check(flag != nullptr);
    teko_check(flags < kTekoEventFlagLimit);
    uint32_t before;
    if (in_isr()) {
        // The clear-from-ISR call returns only success, so the previous value is read before it.
        before = kernel_event_group_get_bits(&flag->container);
        if (!kernel_event_group_clear_bits_from_isr(&flag->container, flags)) {
            return TekoFlagErrorResource;
        }
    } else {
        before = kernel_event_group_clear_bits(&flag->container, flags);
    }
    // Out is sent only if a requested bit was set before; for example before = 0b0101 and flags =
    // 0b0010 sends nothing.
    if ((before & flags) != 0) {
        teko_event_loop_link_notify(&flag->event_loop_link, TekoEventLoopEventOut);
    }
    return before;
}

uint32_t teko_event_flag_get(TekoEventFlag* flag) {
    teko_check(flag != nullptr);
    return kernel_event_group_get_bits(&flag->container);
}

uint32_t teko_event_flag_wait(TekoEventFlag* flag, uint32_t flags, uint32_t options,
                              uint32_t timeout) {
    teko_check(flag != nullptr);
    teko_check(!in_isr());
    teko_check(flags < kTekoEventFlagLimit);
    const bool wait_all = (options & TekoFlagWaitAll) != 0;
    // The bits are cleared on wake-up unless TekoFlagNoClear is given.
    const bool clear = (options & TekoFlagNoClear) == 0;
    const uint32_t bits =
        kernel_event_group_wait_bits(&flag->container, flags, clear, wait_all, timeout);
    // For example flags = 0b0110 and bits = 0b0100 satisfies a wait for any bit but not a wait for
    // all.
    const bool satisfied = wait_all ? (bits & flags) == flags : (bits & flags) != 0;
    if (!satisfied) {
        // A zero timeout is a poll, so failing it reports a resource error rather than a timeout.
        return timeout == 0 ? TekoFlagErrorResource : TekoFlagErrorTimeout;
    }
    // Sent after every successful wait, with or without NoClear.
    teko_event_loop_link_notify(&flag->event_loop_link, TekoEventLoopEventOut);
    return bits;
}
