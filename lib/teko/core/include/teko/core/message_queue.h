// Fixed-size message queue over the kernel's queue; usable from interrupts (put, get, counters)
// and watchable by an event loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "teko/core/common.h"
#include "teko/core/event_loop_link.h"

struct TekoMessageQueue;

TekoMessageQueue* teko_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void teko_message_queue_free(TekoMessageQueue* queue);
TekoStatus teko_message_queue_put(TekoMessageQueue* queue, const void* msg, uint32_t timeout);
TekoStatus teko_message_queue_get(TekoMessageQueue* queue, void* msg, uint32_t timeout);
uint32_t teko_message_queue_get_count(TekoMessageQueue* queue);
uint32_t teko_message_queue_get_space(TekoMessageQueue* queue);
TekoStatus teko_message_queue_reset(TekoMessageQueue* queue);

// In: a message is queued. Out: a place is free.
extern const TekoEventLoopContract teko_message_queue_event_loop_contract;
