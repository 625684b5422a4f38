/*
 * Wraps a kernel stream buffer in one zeroed heap block that holds the kernel object, an
 * event-loop link, the trigger level and the byte storage. Send and receive work from a thread or
 * from an interrupt and return the number of bytes moved. A send that brings the fill up to the
 * trigger level notifies In. Any receive that reads bytes, and any successful reset, notifies Out.
 * The exported contract reports In when the trigger level is held and Out when any space is free.
 * The buffer must be unsubscribed from every loop before it is freed.
 */
#include "teko/core/stream_buffer.h"

#include "kernel/kernel.h"
#include "sync_internal.h"
#include "teko/core/check.h"

using teko::sync::in_isr;

struct TekoStreamBuffer {
    KernelStreamBuffer container;  // must be first: the kernel hands back this block
    TekoEventLoopLink event_loop_link;
    // Kept here so that the In readiness test can apply the same threshold the kernel uses to wake
    // readers.
    size_t trigger_level;
    uint8_t buffer[];  // size + 1 bytes: the kernel keeps one free
};

namespace {

// A blocked reader and a loop's In subscriber wake at the same fill: the trigger level (the kernel
// reads 0 as 1).
bool holds_trigger_level(TekoStreamBuffer* stream_buffer) {
    // For example, a trigger level of 0 acts as 1. With a level of 4, three buffered bytes return
    // false and four return true.
    const size_t level = stream_buffer->trigger_level > 0 ? stream_buffer->trigger_level : 1;
    return teko_stream_buffer_bytes_available(stream_buffer) >= level;
}

}  // namespace

TekoStreamBuffer* teko_stream_buffer_alloc(size_t size, size_t trigger_level) {
    teko_check(size > 0);
    // The extra size + 1 bytes become the trailing buffer, and the kernel is told only about size.
    auto* stream_buffer = teko::sync::alloc_object<TekoStreamBuffer>(size + 1);
    stream_buffer->trigger_level = trigger_level;
    KernelStreamBuffer* handle = kernel_stream_buffer_create_static(
        &stream_buffer->container, size, trigger_level, stream_buffer->buffer);
    teko_check(handle == &stream_buffer->container);
    return stream_buffer;
}

void teko_stream_buffer_free(TekoStreamBuffer* stream_buffer) {
    teko_check(stream_buffer != nullptr);
    teko_check(!teko_event_loop_link_is_subscribed(&stream_buffer->event_loop_link));
    kernel_stream_buffer_delete(&stream_buffer->container);
    teko::sync::free_object(stream_buffer);
}

size_t teko_stream_buffer_send(TekoStreamBuffer* stream_buffer, const void* data, size_t length,
                               uint32_t timeout) {
    teko_check(stream_buffer != nullptr);
    size_t written;
    // In interrupt context the send never waits, and the timeout argument is ignored.
    if (in_isr()) {
        bool woken = false;
        written =
            kernel_stream_buffer_send_from_isr(&stream_buffer->container, data, length, &woken);
        teko::sync::yield_from_isr(woken);
    } else {
        written = kernel_stream_buffer_send(&stream_buffer->container, data, length, timeout);
    }
    // Subscribers hear In only once the fill reaches the trigger level. For example, with level 4
    // and 2 bytes buffered, a 1-byte send reaches 3 and notifies nobody, and the next 1-byte send
    // reaches 4 and notifies.
    if (written > 0 && holds_trigger_level(stream_buffer)) {
        teko_event_loop_link_notify(&stream_buffer->event_loop_link, TekoEventLoopEventIn);
    }
    return written;
}

size_t teko_stream_buffer_receive(TekoStreamBuffer* stream_buffer, void* data, size_t length,
                                  uint32_t timeout) {
    teko_check(stream_buffer != nullptr);
    size_t read;
    if (in_isr()) {
        bool woken = false;
        read =
            kernel_stream_buffer_receive_from_isr(&stream_buffer->container, data, length, &woken);
        teko::sync::yield_from_isr(woken);
    } else {
        read = kernel_stream_buffer_receive(&stream_buffer->container, data, length, timeout);
    }
    // Any read frees space, which is what the Out level reports.
    if (read > 0) {
        teko_event_loop_link_notify(&stream_buffer->event_loop_link, TekoEventLoopEventOut);
    }
    return read;
}

size_t teko_stream_buffer_bytes_available(TekoStreamBuffer* stream_buffer) {
    teko_check(stream_buffer != nullptr);
    return kernel_stream_buffer_bytes_available(&stream_buffer->container);
}

size_t teko_stream_buffer_spaces_available(TekoStreamBuffer* stream_buffer) {
    teko_check(stream_buffer != nullptr);
    return kernel_stream_buffer_spaces_available(&stream_buffer->container);
}

TekoStatus teko_stream_buffer_reset(TekoStreamBuffer* stream_buffer) {
    teko_check(stream_buffer != nullptr);
    // The kernel may refuse the reset. In that case the contents stay as they were and nothing is
    // notified.
    if (!kernel_stream_buffer_reset(&stream_buffer->container)) {
        return TekoStatusError;
    }
    // An emptied buffer has free space, so Out subscribers are woken.
    teko_event_loop_link_notify(&stream_buffer->event_loop_link, TekoEventLoopEventOut);
    return TekoStatusOk;
}

namespace {

TekoEventLoopLink* stream_buffer_get_link(TekoEventLoopObject object) {
    return &static_cast<TekoStreamBuffer*>(object)->event_loop_link;
}

bool stream_buffer_get_level(TekoEventLoopObject object, TekoEventLoopEvent event) {
    auto* stream_buffer = static_cast<TekoStreamBuffer*>(object);
    if (event == TekoEventLoopEventIn) {
        return holds_trigger_level(stream_buffer);
    }
    // Out is ready as soon as at least one byte of space is free.
    return teko_stream_buffer_spaces_available(stream_buffer) > 0;
}

}  // namespace

const TekoEventLoopContract teko_stream_buffer_event_loop_contract = {
    .get_link = stream_buffer_get_link,
    .get_level = stream_buffer_get_level,
};
