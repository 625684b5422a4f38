/*
 * Wraps a kernel semaphore in one zeroed heap block together with an event-loop link, so that an
 * event loop can wait on it. Allocation builds the kernel object in place inside that block.
 * Acquire and release work from a thread or from an interrupt, and each success notifies the link:
 * acquiring raises Out and releasing raises In. The exported contract lets the loop find the link
 * and poll readiness, where In means the count is above zero and Out means the count is below its
 * maximum. A semaphore must be unsubscribed from every loop before it is freed.
 */
#include "teko/core/semaphore.h"

#include "kernel/kernel.h"
#include "sync_internal.h"
#include "teko/core/check.h"

using teko::sync::in_isr;

struct TekoSemaphore {
    KernelSemaphore container;  // must be first: the kernel hands back this block
    TekoEventLoopLink event_loop_link;
};

// A max_count of 1 selects a binary kernel semaphore, and any larger value selects a counting one.
// A binary semaphore is created empty, so an initial count of 1 is reached by one give right after
// creation. For example, alloc(1, 1) creates an empty semaphore, and the give brings its count to
// 1.
TekoSemaphore* teko_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    teko_check(max_count > 0 && initial_count <= max_count);
    teko_check(!in_isr());
    auto* semaphore = teko::sync::alloc_object<TekoSemaphore>();
    KernelSemaphore* handle;
    if (max_count == 1) {
        handle = kernel_semaphore_create_binary_static(&semaphore->container);
        // The give only runs when the kernel built the semaphore inside our block. Any other
        // handle is stopped by the check after the branch.
        if (handle == &semaphore->container && initial_count == 1) {
            teko_check(kernel_semaphore_give(handle));
        }
    } else {
        handle = kernel_semaphore_create_counting_static(&semaphore->container, max_count,
                                                         initial_count);
    }
    teko_check(handle == &semaphore->container);
    return semaphore;
}

void teko_semaphore_free(TekoSemaphore* semaphore) {
    teko_check(semaphore != nullptr);
    teko_check(!in_isr());
    // Freeing a semaphore that an event loop still watches halts the system.
    teko_check(!teko_event_loop_link_is_subscribed(&semaphore->event_loop_link));
    kernel_semaphore_delete(&semaphore->container);
    teko::sync::free_object(semaphore);
}

TekoStatus teko_semaphore_acquire(TekoSemaphore* semaphore, uint32_t timeout) {
    teko_check(semaphore != nullptr);
    // In interrupt context the call cannot block, so a non-zero timeout is rejected instead of
    // being ignored.
    if (in_isr()) {
        if (timeout != 0) {
            return TekoStatusErrorParameter;
        }
        bool woken = false;
        if (!kernel_semaphore_take_from_isr(&semaphore->container, &woken)) {
            return TekoStatusErrorResource;
        }
        teko::sync::yield_from_isr(woken);
    } else if (!kernel_semaphore_take(&semaphore->container, timeout)) {
        // A failed take with timeout 0 reports ErrorResource, and a failed take with any other
        // timeout reports ErrorTimeout.
        return teko::sync::wait_failure(timeout);
    }
    // Taking a unit opens space for a release, which is what the Out level reports.
    teko_event_loop_link_notify(&semaphore->event_loop_link, TekoEventLoopEventOut);
    return TekoStatusOk;
}

TekoStatus teko_semaphore_release(TekoSemaphore* semaphore) {
    teko_check(semaphore != nullptr);
    if (in_isr()) {
        bool woken = false;
        if (!kernel_semaphore_give_from_isr(&semaphore->container, &woken)) {
            return TekoStatusErrorResource;
        }
        teko::sync::yield_from_isr(woken);
    } else if (!kernel_semaphore_give(&semaphore->container)) {
        return TekoStatusErrorResource;
    }
    // A released unit makes the count positive, which is what the In level reports.
    teko_event_loop_link_notify(&semaphore->event_loop_link, TekoEventLoopEventIn);
    return TekoStatusOk;
}

uint32_t teko_semaphore_get_count(TekoSemaphore* semaphore) {
    teko_check(semaphore != nullptr);
    return kernel_semaphore_count(&semaphore->container);
}

uint32_t teko_semaphore_get_space(TekoSemaphore* semaphore) {
    teko_check(semaphore != nullptr);
    // The critical section keeps max and count from one moment, because an interrupt could change
    // the count between the two reads. For example, max 3 and count 1 give a space of 2.
    TekoCriticalSection critical;
    return kernel_semaphore_max_count(&semaphore->container) -
           kernel_semaphore_count(&semaphore->container);
}

namespace {

TekoEventLoopLink* semaphore_get_link(TekoEventLoopObject object) {
    return &static_cast<TekoSemaphore*>(object)->event_loop_link;
}

bool semaphore_get_level(TekoEventLoopObject object, TekoEventLoopEvent event) {
    auto* semaphore = static_cast<TekoSemaphore*>(object);
    if (event == TekoEventLoopEventIn) {
        return teko_semaphore_get_count(semaphore) > 0;
    }
    return teko_semaphore_get_space(semaphore) > 0;
}

}  // namespace

const TekoEventLoopContract teko_semaphore_event_loop_contract = {
    .get_link = semaphore_get_link,
    .get_level = semaphore_get_level,
};
