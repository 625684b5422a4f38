// Mutexes with priority inheritance, plain or recursive. Threads only, except the owner query.
#pragma once

#include <cstdint>

#include "teko/core/common.h"
#include "teko/core/thread.h"

enum TekoMutexType : uint32_t {
    TekoMutexTypeNormal = 0,
    TekoMutexTypeRecursive = 1,
};

struct TekoMutex;

TekoMutex* teko_mutex_alloc(TekoMutexType type);
void teko_mutex_free(TekoMutex* mutex);
TekoStatus teko_mutex_acquire(TekoMutex* mutex, uint32_t timeout);
TekoStatus teko_mutex_release(TekoMutex* mutex);
// The holder, or null.
TekoThreadId teko_mutex_get_owner(TekoMutex* mutex);
