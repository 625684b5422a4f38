// The single-threaded reactor every service runs in its own thread. A loop belongs to the thread
// that allocated it and sleeps on one notification word of that thread; when woken it dispatches
// object events (queues, stream buffers, semaphores), its timers, deferred callbacks and custom
// event bits, all in the owner thread, one callback at a time.
#pragma once

#include <cstdint>

#include "teko/core/common.h"
#include "teko/core/event_loop_link.h"

struct TekoEventLoop;
struct TekoMessageQueue;
struct TekoStreamBuffer;
struct TekoSemaphore;

// Wake-up bits in the owner thread's task notification word at index 2.
enum TekoEventLoopFlag : uint32_t {
    TekoEventLoopFlagEvent = 1,
    TekoEventLoopFlagStop = 2,
    TekoEventLoopFlagTimer = 4,
    TekoEventLoopFlagPending = 8,
    TekoEventLoopFlagCustom = 16,
    TekoEventLoopFlagAll = 0x1F,
};

inline constexpr uint32_t kTekoEventLoopNotifyIndex = 2;

enum TekoEventLoopState : uint32_t {
    TekoEventLoopStateStopped = 0,
    TekoEventLoopStateRunning = 1,
};

enum TekoEventLoopProcessStatus : uint32_t {
    TekoEventLoopProcessStatusComplete = 0,
    TekoEventLoopProcessStatusIncomplete = 1,
    TekoEventLoopProcessStatusFreeLater = 2,
};

using TekoEventLoopEventCallback = void (*)(TekoEventLoopObject object, void* context);
using TekoEventLoopPendingCallback = void (*)(void* context);
using TekoEventLoopCustomCallback = void (*)(uint32_t events, void* context);
using TekoEventLoopTickCallback = void (*)(void* context);

// Every operation except stop, set_custom_event and link_notify belongs to the owner thread.
TekoEventLoop* teko_event_loop_alloc();
void teko_event_loop_free(TekoEventLoop* loop);
void teko_event_loop_run(TekoEventLoop* loop);
void teko_event_loop_stop(TekoEventLoop* loop);  // any thread or interrupt

void teko_event_loop_subscribe_message_queue(TekoEventLoop* loop, TekoMessageQueue* queue,
                                             uint32_t event, TekoEventLoopEventCallback callback,
                                             void* context);
void teko_event_loop_subscribe_stream_buffer(TekoEventLoop* loop, TekoStreamBuffer* stream_buffer,
                                             uint32_t event, TekoEventLoopEventCallback callback,
                                             void* context);
void teko_event_loop_subscribe_semaphore(TekoEventLoop* loop, TekoSemaphore* semaphore,
                                         uint32_t event, TekoEventLoopEventCallback callback,
                                         void* context);
// Any object that embeds a TekoEventLoopLink and publishes a contract.
void teko_event_loop_object_subscribe(TekoEventLoop* loop, TekoEventLoopObject object,
                                      const TekoEventLoopContract* contract, uint32_t event,
                                      TekoEventLoopEventCallback callback, void* context);
void teko_event_loop_unsubscribe(TekoEventLoop* loop, TekoEventLoopObject object);
bool teko_event_loop_is_subscribed(TekoEventLoop* loop, TekoEventLoopObject object);

// Runs `callback(context)` in a later pass of the same loop; owner thread only.
void teko_event_loop_pend_callback(TekoEventLoop* loop, TekoEventLoopPendingCallback callback,
                                   void* context);

void teko_event_loop_set_custom_event_callback(TekoEventLoop* loop,
                                               TekoEventLoopCustomCallback callback, void* context);
// ORs `events` into the pending custom bits; any thread or interrupt.
void teko_event_loop_set_custom_event(TekoEventLoop* loop, uint32_t events);

// An optional periodic tick, run at the end of a pass in which no timer fired once `interval`
// ticks have passed since the previous one. A null callback removes it.
void teko_event_loop_set_tick(TekoEventLoop* loop, uint32_t interval,
                              TekoEventLoopTickCallback callback, void* context);

// The thread signal handler a loop installs: TekoSignalExit stops the loop.
bool teko_event_loop_signal_callback(uint32_t signal, void* arg, void* context);
