// Pipe: a bidirectional in-memory byte channel with two ends, Alice's side and Bob's side. Each
// side sends to and receives from the other, can be watched by one event loop (data arrived, space
// freed, other side gone) and can serve as the standard input and output of a thread. A side stays
// usable after the other side has been freed: it then sees the pipe as broken.
#pragma once

#include <cstddef>
#include <cstdint>

struct TekoEventLoop;
struct PipeSide;

enum PipeRole : uint8_t {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
};

enum PipeState : uint8_t {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
};

struct PipeSideReceiveSettings {
    size_t capacity;       // bytes this side can hold unread
    size_t trigger_level;  // bytes that must wait before "data arrived" counts as ready
};

struct PipeSideBundle {
    PipeSide* alices_side;
    PipeSide* bobs_side;
};

using PipeSideDataArrivedCallback = void (*)(PipeSide* pipe, void* context);
using PipeSideSpaceFreedCallback = void (*)(PipeSide* pipe, void* context);
using PipeSideBrokenCallback = void (*)(PipeSide* pipe, void* context);

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
// The side must be detached from its event loop. The pipe's shared parts go with the last side.
void pipe_free(PipeSide* pipe);

PipeState pipe_state(PipeSide* pipe);

// Blocks until every byte is taken; on a broken pipe returns within one check period with what
// fitted.
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
// Blocks until `length` bytes came; returns early only when the pipe is broken and empty.
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
// Waits at most `timeout` ticks for bytes and returns what came, up to `length`, as soon as any
// came: 0 when none came in time, or when the pipe is broken and empty (noticed within one check
// period).
size_t pipe_receive_within(PipeSide* pipe, void* data, size_t length, uint32_t timeout);
size_t pipe_bytes_available(PipeSide* pipe);
size_t pipe_spaces_available(PipeSide* pipe);

// Makes this side the calling thread's standard output and input.
void pipe_install_as_stdio(PipeSide* pipe);

void pipe_attach_to_event_loop(PipeSide* pipe, TekoEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
// `event_flags` may hold only TekoEventLoopEventFlagEdge and TekoEventLoopEventFlagOnce; without
// Edge the callback keeps firing on every loop pass while its condition holds. A null callback
// unsubscribes.
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideDataArrivedCallback callback,
                                    uint32_t event_flags);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideSpaceFreedCallback callback,
                                   uint32_t event_flags);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideBrokenCallback callback,
                              uint32_t event_flags);
