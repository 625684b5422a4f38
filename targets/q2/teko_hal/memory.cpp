#include "teko_hal/memory.h"

#include "teko/core/check.h"

namespace {

// The RAM between the static data and the main stack.
constexpr uint32_t kHeapDeviceAddress = 0x1D88C;
constexpr size_t kHeapSize = 0x32174;

#if OSTREL_TARGET_SIM
// The simulated RAM keeps the chip's address modulo 8 (0x1D88C is 4 past a boundary), so that the
// heap aligns its start exactly as on the chip and every block figure is the chip's.
alignas(8) uint8_t heap_ram[(kHeapDeviceAddress & 7u) + kHeapSize];
TekoHalMemoryRegion heap_region = {heap_ram + (kHeapDeviceAddress & 7u), kHeapSize,
                                   kHeapDeviceAddress};
#else
TekoHalMemoryRegion heap_region = {reinterpret_cast<uint8_t*>(kHeapDeviceAddress), kHeapSize,
                                   kHeapDeviceAddress};
#endif

TekoHalMemoryHeapTrackMode heap_track_mode = TekoHalMemoryHeapTrackModeNone;

}  // namespace

void teko_hal_memory_init() {}

const TekoHalMemoryRegion* teko_hal_memory_get_region(uint32_t index) {
    teko_check(index == TekoHalMemoryRegionIdHeap);
    return &heap_region;
}

void* teko_hal_memory_alloc(size_t /*size*/) {
    return nullptr;
}

size_t teko_hal_memory_get_free() {
    return 0;
}

size_t teko_hal_memory_max_pool_block() {
    return 0;
}

TekoHalMemoryHeapTrackMode teko_hal_memory_get_heap_track_mode() {
    return heap_track_mode;
}

#if OSTREL_TARGET_SIM
void teko_hal_memory_set_heap_track_mode(TekoHalMemoryHeapTrackMode mode) {
    heap_track_mode = mode;
}
#endif
