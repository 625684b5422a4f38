/*
 * Message queue with fixed-size messages, built on a kernel queue whose control block and message
 * storage share one allocation, plus an event-loop link so subscribers learn of changes. Put and
 * get take one path for threads, where the kernel may block up to the timeout, and another for
 * interrupt handlers, which must pass a zero timeout and hand the kernel's woken flag on to a
 * yield. Every successful put notifies In, and every successful get or reset notifies Out; the
 * contract at the end lets the event loop reach the link and test whether data or space is
 * available.
 */
#include "teko/core/message_queue.h"

#include "kernel/kernel.h"
#include "sync_internal.h"
#include "teko/core/check.h"

using teko::sync::in_isr;

struct TekoMessageQueue {
    KernelQueue container;  // must be first: the kernel hands back this block
    TekoEventLoopLink event_loop_link;
    // Message storage of msg_count × msg_size bytes, allocated together with the object.
    uint8_t buffer[];
};

TekoMessageQueue* teko_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    teko_check(msg_count > 0 && msg_size > 0);
    teko_check(!in_isr());
    // Computed in size_t; for example 8 messages of 12 bytes give a 96-byte trailing buffer.
    const size_t storage = size_t{msg_count} * msg_size;
    auto* queue = teko::sync::alloc_object<TekoMessageQueue>(storage);
    KernelQueue* handle =
        kernel_queue_create_static(&queue->container, msg_count, msg_size, queue->buffer);
    // The static create must return the block it was given, so the queue pointer and the kernel
    // handle stay interchangeable.
    teko_check(handle == &queue->container);
    return queue;
}

void teko_message_queue_free(TekoMessageQueue* queue) {
    teko_check(queue != nullptr);
    teko_check(!in_isr());
    // A queue still subscribed to an event loop may not be freed.
    teko_check(!teko_event_loop_link_is_subscribed(&queue->event_loop_link));
    kernel_queue_delete(&queue->container);
    teko::sync::free_object(queue);
}

TekoStatus teko_message_queue_put(TekoMessageQueue* queue, const void* msg, uint32_t timeout) {
    teko_check(queue != nullptr);
    if (msg == nullptr) {
        return TekoStatusErrorParameter;
    }
    if (in_isr()) {
        // An interrupt handler cannot wait, so any non-zero timeout is refused.
        if (timeout != 0) {
            return TekoStatusErrorParameter;
        }
        bool woken = false;
        if (!kernel_queue_send_from_isr(&queue->container, msg, &woken)) {
            // A full queue fails at once in interrupt context.
            return TekoStatusErrorResource;
        }
        // Passes on whether the send woke a task, so a switch can be made as the handler ends.
        teko::sync::yield_from_isr(woken);
    } else if (!kernel_queue_send(&queue->container, msg, timeout)) {
        return teko::sync::wait_failure(timeout);
    }
    // Reached only after a successful send; tells event-loop subscribers that data is in.
    teko_event_loop_link_notify(&queue->event_loop_link, TekoEventLoopEventIn);
    return TekoStatusOk;
}

TekoStatus teko_message_queue_get(TekoMessageQueue* queue, void* msg, uint32_t timeout) {
    teko_check(queue != nullptr);
    if (msg == nullptr) {
        return TekoStatusErrorParameter;
    }
    if (in_isr()) {
        if (timeout != 0) {
            return TekoStatusErrorParameter;
        }
        bool woken = false;
        if (!kernel_queue_receive_from_isr(&queue->container, msg, &woken)) {
            return TekoStatusErrorResource;
        }
        teko::sync::yield_from_isr(woken);
    } else if (!kernel_queue_receive(&queue->container, msg, timeout)) {
        return teko::sync::wait_failure(timeout);
    }
    // A received message frees a slot, so Out is signalled.
    teko_event_loop_link_notify(&queue->event_loop_link, TekoEventLoopEventOut);
    return TekoStatusOk;
}

uint32_t teko_message_queue_get_count(TekoMessageQueue* queue) {
    teko_check(queue != nullptr);
    return kernel_queue_messages_waiting(&queue->container);
}

uint32_t teko_message_queue_get_space(TekoMessageQueue* queue) {
    teko_check(queue != nullptr);
    TekoCriticalSection critical;
    return kernel_queue_spaces_available(&queue->container);
}

TekoStatus teko_message_queue_reset(TekoMessageQueue* queue) {
    teko_check(queue != nullptr);
    if (in_isr()) {
        return TekoStatusErrorISR;
    }
    kernel_queue_reset(&queue->container);
    // Reset empties the queue, so every slot is free and Out is signalled.
    teko_event_loop_link_notify(&queue->event_loop_link, TekoEventLoopEventOut);
    return TekoStatusOk;
}

namespace {

TekoEventLoopLink* queue_get_link(TekoEventLoopObject object) {
    return &static_cast<TekoMessageQueue*>(object)->event_loop_link;
}

// In is true while at least one message waits; any other event is treated as Out and is true while
// a slot is free.
bool queue_get_level(TekoEventLoopObject object, TekoEventLoopEvent event) {
    auto* queue = static_cast<TekoMessageQueue*>(object);
    if (event == TekoEventLoopEventIn) {
        return teko_message_queue_get_count(queue) > 0;
    }
    return teko_message_queue_get_space(queue) > 0;
}

}  // namespace

const TekoEventLoopContract teko_message_queue_event_loop_contract = {
    .get_link = queue_get_link,
    .get_level = queue_get_level,
};
