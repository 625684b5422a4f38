// The C library's allocation functions of the firmware: every one ends in the firmware heap.
#include <cstring>

#include "memmgr_internal.h"
#include "teko/core/check.h"
#include "teko/core/memmgr.h"

extern "C" {

void* teko_libc_malloc(size_t size) {
    return pvPortMalloc(size);
}

void teko_libc_free(void* pointer) {
    vPortFree(pointer);
}

// A product that overflows size_t stops the system as out of memory instead of wrapping to a small
// request.
void* teko_libc_calloc(size_t count, size_t size) {
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        teko_crash("out of memory");
    }
    return pvPortMalloc(total);  // zero-filled like every block
}

void* teko_libc_realloc(void* pointer, size_t size) {
    if (size == 0) {
        vPortFree(pointer);
        return nullptr;
    }
    if (pointer == nullptr) {
        return pvPortMalloc(size);
    }
    // Copies the smaller of the old payload and the new size (payload 24, size 16 copies 16);
    // pvPortMalloc never returns null here, as it stops the system instead.
    const size_t old_size = memmgr_heap_get_payload_size(pointer);
    void* moved = pvPortMalloc(size);
    memcpy(moved, pointer, old_size < size ? old_size : size);
    vPortFree(pointer);
    return moved;
}

char* teko_libc_strdup(const char* text) {
    teko_check(text != nullptr);
    // One more byte for the terminator, which the copy includes.
    const size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(pvPortMalloc(size));
    memcpy(copy, text, size);
    return copy;
}

}  // extern "C"
