// Binary and counting semaphores over the kernel's; usable from interrupts and watchable by an
// event loop.
#pragma once

#include <cstdint>

#include "teko/core/common.h"
#include "teko/core/event_loop_link.h"

struct TekoSemaphore;

TekoSemaphore* teko_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void teko_semaphore_free(TekoSemaphore* semaphore);
TekoStatus teko_semaphore_acquire(TekoSemaphore* semaphore, uint32_t timeout);
TekoStatus teko_semaphore_release(TekoSemaphore* semaphore);
uint32_t teko_semaphore_get_count(TekoSemaphore* semaphore);
uint32_t teko_semaphore_get_space(TekoSemaphore* semaphore);

// In: the semaphore can be taken. Out: it can be given.
extern const TekoEventLoopContract teko_semaphore_event_loop_contract;
