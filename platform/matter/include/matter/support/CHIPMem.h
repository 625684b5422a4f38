// The Matter stack's allocator: the platform's heap.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

#include "matter/core/CHIPError.h"

namespace chip::Platform {

// Prepares the allocator; called once before the stack starts.
CHIP_ERROR MemoryInit(void* buffer = nullptr, size_t size = 0);
void MemoryShutdown();

void* MemoryAlloc(size_t size);
void* MemoryCalloc(size_t count, size_t size);
void MemoryFree(void* pointer);  // null is ignored

template <typename T, typename... Args>
T* New(Args&&... args) {
    void* memory = MemoryAlloc(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void Delete(T* object) {
    if (object != nullptr) {
        object->~T();
        MemoryFree(object);
    }
}

}  // namespace chip::Platform
