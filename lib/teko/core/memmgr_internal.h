// Heap operations the C library's allocation entry points need beyond the public ones.
#pragma once

#include <cstddef>

// Payload bytes of the allocated block at `pointer`; a pointer that is not one stops the system
// the way freeing it would.
size_t memmgr_heap_get_payload_size(const void* pointer);

// The C library's allocation functions as firmware objects reach them (malloc, calloc, ...).
// Host code, tests included, calls them by these names.
extern "C" {
void* teko_libc_malloc(size_t size);
void teko_libc_free(void* pointer);
void* teko_libc_calloc(size_t count, size_t size);
void* teko_libc_realloc(void* pointer, size_t size);
char* teko_libc_strdup(const char* text);
}
