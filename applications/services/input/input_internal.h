// The input service's insides, shared by its modules.
#pragma once

#include <cstdint>

#include "input/input.h"

struct IntercomChannel;
struct TekoEventLoop;
struct TekoEventLoopTimer;
struct TekoMessageQueue;
struct TekoPubSub;
struct TekoState;

inline constexpr uint32_t kInputQueueLength = 32;
// Places the encoder leaves free for buttons and the switch. Eight keys, each needing ten
// debounce passes per change, cannot outrun the dispatcher that takes one event per pass.
inline constexpr uint32_t kInputQueueKeyReserve = 8;
// Events kept for the other side until it opens the Input channel.
inline constexpr uint32_t kInputHeldLength = 32;

struct InputKeyState {
    const InputPin* pin;
    uint16_t debounce_count;  // 0..10
    bool level;               // debounced "pressed"
};

struct Input {
    TekoPubSub* event_pubsub;
    TekoEventLoop* event_loop;
    TekoMessageQueue* input_queue;
    TekoEventLoopTimer* debounce_timer;
    InputKeyState* key_states;
    TekoState* absolute_state;
    IntercomChannel* intercom_ch;
    uint8_t intercom_status;  // IntercomStatus; atomic access only
    // Encoder steps that found the queue full, waiting to be queued as one event. Written by the
    // decoder interrupt, taken by the service thread in a critical section.
    int32_t encoder_backlog;
    uint32_t encoder_folded;   // reports folded into the backlog since it was last queued
    uint32_t encoder_dropped;  // steps beyond what the backlog can hold
    // Events published while the other side had not opened the Input channel, oldest first;
    // `hold_timer` looks for the channel to open (service thread only).
    TekoEventLoopTimer* hold_timer;
    InputCommonEvent held[kInputHeldLength];
    uint32_t held_count;
    uint32_t held_dropped;
};

// Publishes the event and, while the link is Ok, sends it to the other side (service thread).
void input_dispatch_event(Input* input, const InputCommonEvent* event);

// ---- the event queue (input_queue.cpp) ----
// From the decoder interrupt: queues the steps, or folds them into the backlog when the places
// left belong to the keys.
void input_queue_put_encoder(Input* input, int16_t delta);
// From the service thread (or start-up): never loses the event. When the queue is full, the
// oldest event is dispatched at once to make room.
void input_queue_put_key_event(Input* input, const InputCommonEvent* event);
// From the service thread: queues the encoder backlog once there is room for it.
void input_queue_flush_encoder_backlog(Input* input);
// From the service thread: keeps the event for the other side. Encoder steps fold into a held
// encoder event right before them; when the place runs out the oldest event gives way.
void input_queue_hold(Input* input, const InputCommonEvent* event);
