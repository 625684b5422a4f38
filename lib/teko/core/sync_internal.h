// Helpers shared by the synchronisation objects, the event loop and the records.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "kernel/kernel.h"
#include "teko/core/thread.h"

namespace teko::sync {

// Interrupt handlers and code running with interrupts masked must not block.
inline bool in_isr() {
    return teko_kernel_is_irq_or_masked();
}

// Lets a task woken from an interrupt run as soon as the interrupt returns.
inline void yield_from_isr(bool higher_priority_woken) {
    kernel_yield_from_isr(higher_priority_woken);
}

// Failed waits report a timeout only when the caller was willing to wait.
inline TekoStatus wait_failure(uint32_t timeout) {
    return timeout == 0 ? TekoStatusErrorResource : TekoStatusErrorTimeout;
}

// One zeroed heap block holding a T; the firmware heap zero-fills anyway, calloc keeps that true
// wherever this is built.
template <typename T>
T* alloc_object(size_t extra_bytes = 0) {
    void* memory = calloc(1, sizeof(T) + extra_bytes);
    return new (memory) T{};
}

template <typename T>
void free_object(T* object) {
    object->~T();
    free(object);
}

// Standard containers in firmware code keep their nodes on the firmware heap.
template <typename T>
struct HeapAllocator {
    using value_type = T;
    HeapAllocator() = default;
    template <typename U>
    HeapAllocator(const HeapAllocator<U>&) {}
    T* allocate(size_t count) { return static_cast<T*>(malloc(count * sizeof(T))); }
    void deallocate(T* pointer, size_t) { free(pointer); }
    template <typename U>
    bool operator==(const HeapAllocator<U>&) const {
        return true;
    }
};

}  // namespace teko::sync
