/*
 * Mutex over a kernel semaphore, plain or recursive as chosen at allocation, with an event-loop
 * link. The stored type picks the kernel take and give calls on each acquire and release, and
 * neither call is allowed from an interrupt handler. A successful acquire signals Out and a
 * successful release signals In, so event-loop waiters can track whether the mutex is free.
 */
#include "teko/core/mutex.h"

#include "kernel/kernel.h"
#include "sync_internal.h"
#include "teko/core/check.h"
#include "teko/core/event_loop_link.h"

using teko::sync::in_isr;

struct TekoMutex {
    KernelSemaphore container;  // must be first: the kernel hands back this block
    TekoEventLoopLink event_loop_link;
    // Fixed at allocation; chooses between the recursive and the plain kernel calls.
    TekoMutexType type;
};

TekoMutex* teko_mutex_alloc(TekoMutexType type) {
    teko_check(!in_isr());
    auto* mutex = teko::sync::alloc_object<TekoMutex>();
    mutex->type = type;
    KernelSemaphore* handle = nullptr;
    switch (type) {
        case TekoMutexTypeNormal:
            handle = kernel_mutex_create_static(&mutex->container);
            break;
        case TekoMutexTypeRecursive:
            handle = kernel_mutex_create_recursive_static(&mutex->container);
            break;
        default:
            // An unknown type halts rather than leaving the semaphore uncreated.
            teko_crash(nullptr);
    }
    teko_check(handle == &mutex->container);
    return mutex;
}

void teko_mutex_free(TekoMutex* mutex) {
    teko_check(mutex != nullptr);
    teko_check(!in_isr());
    teko_check(!teko_event_loop_link_is_subscribed(&mutex->event_loop_link));
    kernel_semaphore_delete(&mutex->container);
    teko::sync::free_object(mutex);
}

TekoStatus teko_mutex_acquire(TekoMutex* mutex, uint32_t timeout) {
    teko_check(mutex != nullptr);
    if (in_isr()) {
        return TekoStatusErrorISR;
    }
    const bool taken = mutex->type == TekoMutexTypeRecursive
                           ? kernel_mutex_take_recursive(&mutex->container, timeout)
                           : kernel_semaphore_take(&mutex->container, timeout);
    if (!taken) {
        return teko::sync::wait_failure(timeout);
    }
    // The mutex is now taken, so event-loop subscribers are told Out.
    teko_event_loop_link_notify(&mutex->event_loop_link, TekoEventLoopEventOut);
    return TekoStatusOk;
}

TekoStatus teko_mutex_release(TekoMutex* mutex) {
    teko_check(mutex != nullptr);
    if (in_isr()) {
        return TekoStatusErrorISR;
    }
    // Giving back a mutex one does not hold would hand it to nobody in particular.
    if (kernel_mutex_holder(&mutex->container) != kernel_task_current()) {
        return TekoStatusErrorResource;
    }
    const bool given = mutex->type == TekoMutexTypeRecursive
                           ? kernel_mutex_give_recursive(&mutex->container)
                           : kernel_semaphore_give(&mutex->container);
    if (!given) {
        return TekoStatusErrorResource;
    }
    // The mutex can be taken again, so In is signalled.
    teko_event_loop_link_notify(&mutex->event_loop_link, TekoEventLoopEventIn);
    return TekoStatusOk;
}

TekoThreadId teko_mutex_get_owner(TekoMutex* mutex) {
    teko_check(mutex != nullptr);
    // Reports the kernel's current holder, read without taking the mutex.
    return kernel_mutex_holder(&mutex->container);
}
