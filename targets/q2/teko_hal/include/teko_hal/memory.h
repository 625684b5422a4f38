// Memory the platform offers the heap manager: the heap RAM region, the (absent) extra memory pool
// and the heap-tracking mode for thread heap accounting.
#pragma once

#include <cstddef>
#include <cstdint>

enum TekoHalMemoryRegionId : uint32_t {
    TekoHalMemoryRegionIdHeap = 0,
};

struct TekoHalMemoryRegion {
    uint8_t* start;
    size_t size_bytes;
    // Where `start` lies in the chip's address space. On the chip it is `start` itself; on the host
    // it lets listings show the chip's addresses, so that they do not depend on the host process.
    uint32_t device_address;
};

// Which threads get heap accounting (see teko_thread_start).
enum TekoHalMemoryHeapTrackMode : uint8_t {
    TekoHalMemoryHeapTrackModeNone = 0,
    TekoHalMemoryHeapTrackModeMain = 1,
    TekoHalMemoryHeapTrackModeTree = 2,
    TekoHalMemoryHeapTrackModeAll = 3,
};

void teko_hal_memory_init();

// Index 0 (TekoHalMemoryRegionIdHeap) only; any other index fails a check.
const TekoHalMemoryRegion* teko_hal_memory_get_region(uint32_t index);

// The extra memory pool for long-lived service memory. This chip has none: null, 0, 0.
void* teko_hal_memory_alloc(size_t size);
size_t teko_hal_memory_get_free();
size_t teko_hal_memory_max_pool_block();

TekoHalMemoryHeapTrackMode teko_hal_memory_get_heap_track_mode();

#if OSTREL_TARGET_SIM
// Tests switch heap accounting on; the firmware itself never changes the mode.
void teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackMode mode);
#endif
