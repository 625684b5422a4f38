/*
 * Implements the pipe over two stream buffers, one per direction, and a PipeShared block both
 * sides point to. The first pipe_free takes both instance semaphores, which pipe_state reads as
 * broken, and the last pipe_free releases the buffers, semaphores, mutex and shared block, all
 * under the state_transition mutex. Blocking send and receive wait in slices of state_check_period
 * ticks and recheck the state between slices, so a gone peer ends a wait within one period.
 * Callbacks are stored on the side and reached through trampolines that the event loop calls with
 * the side as context; a side must be attached to a loop before any callback is set and detached
 * before it is freed.
 */
#include "containers/pipe.h"

#include <atomic>
#include <cstdlib>

#include "teko/core/check.h"
#include "teko/core/event_loop.h"
#include "teko/core/mutex.h"
#include "teko/core/semaphore.h"
#include "teko/core/stream_buffer.h"
#include "teko/core/thread.h"

namespace {

// The longest a blocked send or receive goes without rechecking whether the other side is gone;
// alloc_side turns it into ticks.
constexpr uint32_t kStateCheckPeriodMs = 100;

}  // namespace

// Owned jointly by both sides; sides_alive counts down from 2 and the side that brings it to 0
// frees everything.
struct PipeShared {
    // A count of 1 means the pipe is whole. Freeing a side takes both, so each side can watch its
    // own semaphore for the moment it can be given again: the other side is gone.
    TekoSemaphore* instance_count;
    // Watched by Bob for the broken event while Alice watches instance_count; pipe_state reads
    // only instance_count because both are always taken together.
    TekoSemaphore* bobs_instance_count;
    // Serialises pipe_free so the semaphores and sides_alive change as one step even when both
    // sides are freed at once.
    TekoMutex* state_transition;
    std::atomic<bool> force_broken;
    int sides_alive;
};

// One end of the pipe: its sending buffer is the peer's receiving buffer, so Alice's sending and
// Bob's receiving are the same object.
struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    TekoStreamBuffer* sending;
    TekoStreamBuffer* receiving;
    TekoEventLoop* event_loop;
    void* callback_context;
    PipeSideDataArrivedCallback on_data_arrived;
    PipeSideSpaceFreedCallback on_space_freed;
    PipeSideBrokenCallback on_pipe_broken;
    // Ticks per wait slice in blocking send and receive.
    uint32_t state_check_period;
};

namespace {

PipeSide* alloc_side(PipeRole role, PipeShared* shared, TekoStreamBuffer* sending,
                     TekoStreamBuffer* receiving) {
    // calloc leaves the event loop, context and all three callbacks null, so a new side is
    // detached and has nothing subscribed.
    auto* side = static_cast<PipeSide*>(calloc(1, sizeof(PipeSide)));
    side->role = role;
    side->shared = shared;
    side->sending = sending;
    side->receiving = receiving;
    side->state_check_period = teko_ms_to_ticks(kStateCheckPeriodMs);
    return side;
}

// Alice maps to instance_count and Bob to bobs_instance_count, so each side's broken subscription
// is on an object of its own.
TekoSemaphore* own_instance_semaphore(const PipeSide* pipe) {
    return pipe->role == PipeRoleAlice ? pipe->shared->instance_count
                                       : pipe->shared->bobs_instance_count;
}

// The setters add In or Out themselves, so event bits in the flags are rejected, as is anything
// but Edge and Once; a loop must be attached because subscribing needs one.
void check_callback_flags(const PipeSide* pipe, uint32_t event_flags) {
    teko_check(pipe != nullptr);
    teko_check(pipe->event_loop != nullptr);
    teko_check((event_flags & TekoEventLoopEventMask) == 0);
    teko_check((event_flags & ~static_cast<uint32_t>(TekoEventLoopEventFlagEdge |
                                                     TekoEventLoopEventFlagOnce)) == 0);
}

// Lets the setters and detach run whether or not a callback was set before.
void unsubscribe_if_subscribed(PipeSide* pipe, void* object) {
    if (teko_event_loop_is_subscribed(pipe->event_loop, object)) {
        teko_event_loop_unsubscribe(pipe->event_loop, object);
    }
}

// The loop passes the side as context; callback_context is read at call time, so
// pipe_set_callback_context takes effect without subscribing again.
void on_receiving_ready(TekoEventLoopObject /*object*/, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    if (pipe->on_data_arrived != nullptr) {
        pipe->on_data_arrived(pipe, pipe->callback_context);
    }
}

void on_sending_ready(TekoEventLoopObject /*object*/, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    if (pipe->on_space_freed != nullptr) {
        pipe->on_space_freed(pipe, pipe->callback_context);
    }
}

// Runs once this side's own semaphore can be given again, which happens when a pipe_free took it;
// this side is attached, so it was the peer that was freed.
void on_instance_released(TekoEventLoopObject /*object*/, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    if (pipe->on_pipe_broken != nullptr) {
        pipe->on_pipe_broken(pipe, pipe->callback_context);
    }
}

void stdout_write(const char* data, size_t size, void* context) {
    // Blocks until all of the write fits unless the pipe breaks; the count pipe_send returns is
    // not passed on.
    pipe_send(static_cast<PipeSide*>(context), data, size);
}

// The pipe waits in periods of its own to notice a broken pipe, so the caller's timeout is moot.
size_t stdin_read(char* buffer, size_t size, TekoWait /*timeout*/, void* context) {
    // Blocks until size bytes came, or returns a short count once the pipe is broken and drained.
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
}

}  // namespace

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    const PipeSideReceiveSettings settings = {capacity, trigger_level};
    // Both directions get the same capacity and trigger level.
    return pipe_alloc_ex(settings, settings);
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
    // Each side's settings size the buffer it receives from: alice 16 and bob 32 give Alice 32
    // spaces to send into and Bob 16.
    TekoStreamBuffer* alice_to_bob = teko_stream_buffer_alloc(bob.capacity, bob.trigger_level);
    TekoStreamBuffer* bob_to_alice = teko_stream_buffer_alloc(alice.capacity, alice.trigger_level);

    auto* shared = static_cast<PipeShared*>(calloc(1, sizeof(PipeShared)));
    shared->instance_count = teko_semaphore_alloc(1, 1);
    shared->bobs_instance_count = teko_semaphore_alloc(1, 1);
    shared->state_transition = teko_mutex_alloc(TekoMutexTypeNormal);
    shared->force_broken.store(false);
    shared->sides_alive = 2;

    return PipeSideBundle{
        .alices_side = alloc_side(PipeRoleAlice, shared, alice_to_bob, bob_to_alice),
        .bobs_side = alloc_side(PipeRoleBob, shared, bob_to_alice, alice_to_bob),
    };
}

PipeState pipe_state(PipeSide* pipe) {
    teko_check(pipe != nullptr);
    // instance_count alone is enough, because pipe_free takes both semaphores in one step under
    // the mutex.
    if (pipe->shared->force_broken.load() ||
        teko_semaphore_get_count(pipe->shared->instance_count) != 1) {
        return PipeStateBroken;
    }
    return PipeStateOpen;
}

void pipe_free(PipeSide* pipe) {
    teko_check(pipe != nullptr);
    // An attached side would leave its loop subscribed to buffers and a semaphore that may be
    // freed below.
    teko_check(pipe->event_loop == nullptr);
    PipeShared* shared = pipe->shared;
    teko_check(teko_mutex_acquire(shared->state_transition, TekoWaitForever) == TekoStatusOk);
    // The first free turns both counts to 0; the second finds them taken already.
    teko_semaphore_acquire(shared->instance_count, 0);
    teko_semaphore_acquire(shared->bobs_instance_count, 0);
    // The first side to go frees only its own struct; both buffers stay because the peer still
    // reads and writes them.
    shared->sides_alive--;
    if (shared->sides_alive > 0) {
        teko_check(teko_mutex_release(shared->state_transition) == TekoStatusOk);
        free(pipe);
        return;
    }
    // Last side: its sending and receiving buffers are the pipe's only two, so freeing this pair
    // frees both directions.
    teko_stream_buffer_free(pipe->sending);
    teko_stream_buffer_free(pipe->receiving);
    teko_semaphore_free(shared->instance_count);
    teko_semaphore_free(shared->bobs_instance_count);
    // Released before it is freed; no side is left that could acquire it.
    teko_check(teko_mutex_release(shared->state_transition) == TekoStatusOk);
    teko_mutex_free(shared->state_transition);
    free(shared);
    free(pipe);
}

size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    teko_check(pipe != nullptr);
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t sent = 0;
    while (sent < length) {
        const size_t taken = teko_stream_buffer_send(pipe->sending, bytes + sent, length - sent,
                                                     pipe->state_check_period);
        sent += taken;
        // A zero after a full period means the buffer stayed full, and only then is the state
        // checked, so a broken pipe still takes whatever fits. Capacity 8 and 16 bytes: the first
        // call takes 8, the next times out with 0, the pipe is broken, and 8 is returned.
        if (taken == 0 && pipe_state(pipe) == PipeStateBroken) {
            break;
        }
    }
    return sent;
}

size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    teko_check(pipe != nullptr);
    auto* bytes = static_cast<uint8_t*>(data);
    size_t received = 0;
    while (received < length) {
        const size_t came = teko_stream_buffer_receive(pipe->receiving, bytes + received,
                                                       length - received, pipe->state_check_period);
        received += came;
        // The state is checked only after a receive came back empty, so every buffered byte is
        // handed out before brokenness can end the loop.
        if (came == 0 && pipe_state(pipe) == PipeStateBroken) {
            break;
        }
    }
    return received;
}

size_t pipe_receive_within(PipeSide* pipe, void* data, size_t length, uint32_t timeout) {
    teko_check(pipe != nullptr);
    const bool forever = timeout == TekoWaitForever;
    uint32_t left = timeout;
    for (;;) {
        // Waits in slices of one period, the last shortened to what is left: a timeout of 250
        // ticks with a period of 100 waits 100, 100, then 50.
        const uint32_t wait =
            forever || left > pipe->state_check_period ? pipe->state_check_period : left;
        // Whatever arrived is returned at once, even fewer than length; the buffer is not filled
        // up.
        const size_t came = teko_stream_buffer_receive(pipe->receiving, data, length, wait);
        if (came > 0) {
            return came;
        }
        if (pipe_state(pipe) == PipeStateBroken) {
            return 0;
        }
        if (!forever) {
            // wait never exceeds left, so left cannot go below zero.
            left -= wait;
            if (left == 0) {
                return 0;
            }
        }
    }
}

size_t pipe_bytes_available(PipeSide* pipe) {
    teko_check(pipe != nullptr);
    // Counts unread bytes in this side's receiving buffer, which the peer fills.
    return teko_stream_buffer_bytes_available(pipe->receiving);
}

size_t pipe_spaces_available(PipeSide* pipe) {
    teko_check(pipe != nullptr);
    // Counts free space in the peer's receiving buffer, so it reflects the peer's capacity.
    return teko_stream_buffer_spaces_available(pipe->sending);
}

void pipe_install_as_stdio(PipeSide* pipe) {
    teko_check(pipe != nullptr);
    // Only the calling thread's stdio is redirected, and the side must stay alive while that
    // thread uses it.
    teko_thread_set_stdout_callback(stdout_write, pipe);
    teko_thread_set_stdin_callback(stdin_read, pipe);
}

void pipe_attach_to_event_loop(PipeSide* pipe, TekoEventLoop* loop) {
    teko_check(pipe != nullptr);
    // A side belongs to at most one loop at a time.
    teko_check(pipe->event_loop == nullptr);
    teko_check(loop != nullptr);
    pipe->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* pipe) {
    teko_check(pipe != nullptr);
    teko_check(pipe->event_loop != nullptr);
    // Drops all three possible subscriptions; the stored callbacks are kept but cannot fire
    // without a loop.
    unsubscribe_if_subscribed(pipe, pipe->receiving);
    unsubscribe_if_subscribed(pipe, pipe->sending);
    unsubscribe_if_subscribed(pipe, own_instance_semaphore(pipe));
    pipe->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    teko_check(pipe != nullptr);
    pipe->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    uint32_t event_flags) {
    check_callback_flags(pipe, event_flags);
    // Unsubscribing first makes a second call replace the callback instead of adding a second
    // subscription on the same buffer.
    unsubscribe_if_subscribed(pipe, pipe->receiving);
    pipe->on_data_arrived = callback;
    if (callback != nullptr) {
        // In on the receiving buffer means bytes are there to read.
        teko_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->receiving,
                                                TekoEventLoopEventIn | event_flags,
                                                on_receiving_ready, pipe);
    }
}

void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                   uint32_t event_flags) {
    check_callback_flags(pipe, event_flags);
    unsubscribe_if_subscribed(pipe, pipe->sending);
    pipe->on_space_freed = callback;
    if (callback != nullptr) {
        // Out on the sending buffer means the peer's reads left room to write.
        teko_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->sending,
                                                TekoEventLoopEventOut | event_flags,
                                                on_sending_ready, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              uint32_t event_flags) {
    check_callback_flags(pipe, event_flags);
    // Always this side's own semaphore, never the peer's.
    TekoSemaphore* instance = own_instance_semaphore(pipe);
    unsubscribe_if_subscribed(pipe, instance);
    pipe->on_pipe_broken = callback;
    if (callback != nullptr) {
        // Out on the semaphore means it can be given again, which a pipe_free makes true by taking
        // it.
        teko_event_loop_subscribe_semaphore(pipe->event_loop, instance,
                                            TekoEventLoopEventOut | event_flags,
                                            on_instance_released, pipe);
    }
}
