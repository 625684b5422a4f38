// The firmware heap: one first-fit heap over the HAL's heap region. Every allocation of the
// firmware ends here (malloc, calloc, realloc, strdup, the kernel's allocation hook); blocks are
// 8-byte aligned and zero-filled, and running out of memory stops the system instead of returning
// null. Not for interrupt handlers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "teko/core/check.h"
#include "teko/core/thread.h"

struct MemmgrHeapBlockInfo {
    const void* addr;  // block header
    size_t size;       // with the header
};

void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);  // null is ignored
size_t xPortGetTotalHeapSize();
size_t xPortGetFreeHeapSize();
size_t xPortGetMinimumEverFreeHeapSize();

size_t memmgr_get_total_heap();
size_t memmgr_get_free_heap();
size_t memmgr_get_minimum_free_heap();
// The largest free block, header included; 0 when none.
size_t memmgr_heap_get_max_free_block();
// Lists every free block on the caller's standard output: "A <header address> S <size>".
void memmgr_heap_printf_free_blocks();

// Memory that is never freed: from the platform's pool, else from the heap.
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free();
size_t memmgr_pool_get_max_block();

// Per-thread accounting of the blocks a thread allocates and still holds.
void memmgr_heap_enable_thread_trace(TekoThreadId thread_id);
void memmgr_heap_disable_thread_trace(TekoThreadId thread_id);
// Requested bytes of the thread's recorded blocks still allocated; (size_t)-1 when not traced.
size_t memmgr_heap_get_thread_memory(TekoThreadId thread_id);

#if OSTREL_TARGET_SIM
// Forgets every block and wipes the region: the next allocation starts a fresh heap. A new
// simulation boots on the memory the previous one left.
void memmgr_heap_reset();
#endif

namespace teko {

// Standard containers in firmware code take this allocator so their memory is the firmware's.
template <typename T>
struct HeapAllocator {
    using value_type = T;

    HeapAllocator() = default;
    template <typename U>
    HeapAllocator(const HeapAllocator<U>& /*other*/) {}

    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) {
            teko_crash("out of memory");
        }
        return static_cast<T*>(pvPortMalloc(count * sizeof(T)));
    }
    void deallocate(T* pointer, size_t /*count*/) { vPortFree(pointer); }

    template <typename U>
    bool operator==(const HeapAllocator<U>& /*other*/) const {
        return true;
    }
};

// `new` and `delete` over the firmware heap for objects with constructors.
template <typename T, typename... Args>
T* heap_new(Args&&... args) {
    return new (pvPortMalloc(sizeof(T))) T(std::forward<Args>(args)...);
}

template <typename T>
void heap_delete(T* object) {
    if (object != nullptr) {
        object->~T();
        vPortFree(object);
    }
}

}  // namespace teko
