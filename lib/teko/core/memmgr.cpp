/*
 * Serves the firmware heap over the memory region the HAL names as the heap, set up on first use.
 * Each allocation and free is refused in interrupts, runs with the scheduler suspended and stops
 * the system on failure, so pvPortMalloc never hands null to callers. A traced thread's blocks can
 * be recorded in a map of maps that itself lives in the heap, with a depth counter that keeps the
 * accounting's own allocations out of the records. Pool allocations try the HAL pool first and
 * fall back to the heap.
 */
#include "teko/core/memmgr.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>

#include "heap.h"
#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "memmgr_internal.h"
#include "teko/core/check.h"
#include "teko_hal/memory.h"

namespace {

using teko::core::Heap;

// Requested size of every block a traced thread holds, by block address.
using BlockSizes = std::map<const void*, size_t, std::less<>,
                            teko::HeapAllocator<std::pair<const void* const, size_t>>>;
using ThreadBlocks = std::map<TekoThreadId, BlockSizes, std::less<>,
                              teko::HeapAllocator<std::pair<const TekoThreadId, BlockSizes>>>;

Heap heap;
ThreadBlocks* memmgr_heap_thread_dict = nullptr;
// Non-zero while the accounting works, so that its own allocations are not recorded.
uint32_t memmgr_heap_thread_trace_depth = 0;

// The heap is shared by every task and is serialised by holding the scheduler, not by a lock.
class SchedulerSuspension {
  public:
    SchedulerSuspension() { kernel_suspend_all(); }
    ~SchedulerSuspension() { kernel_resume_all(); }
    SchedulerSuspension(const SchedulerSuspension&) = delete;
    SchedulerSuspension& operator=(const SchedulerSuspension&) = delete;
};

class TraceDepth {
  public:
    // Counts rather than flags, so nested scopes restore the previous depth correctly.
    TraceDepth() { ++memmgr_heap_thread_trace_depth; }
    ~TraceDepth() { --memmgr_heap_thread_trace_depth; }
    TraceDepth(const TraceDepth&) = delete;
    TraceDepth& operator=(const TraceDepth&) = delete;
};

const TekoHalMemoryRegion& heap_region() {
    const TekoHalMemoryRegion* region = teko_hal_memory_get_region(TekoHalMemoryRegionIdHeap);
    teko_check(region != nullptr);
    return *region;
}

// With the scheduler suspended.
void initialise_on_first_use() {
    if (heap.initialized()) {
        return;
    }
    const TekoHalMemoryRegion& region = heap_region();
    // Set up before the map is created, since creating it allocates from this heap.
    heap.init(region.start, region.size_bytes);
    TraceDepth depth;
    memmgr_heap_thread_dict = teko::heap_new<ThreadBlocks>();
}

void check_not_in_interrupt() {
    if (cpu_in_interrupt()) {
        teko_crash("memmgt in ISR");
    }
}

// A block the caller may free: anything else stops the system.
void check_block(const void* pointer) {
    const Heap::FreeResult result = heap.check(pointer);
    // A pointer outside the heap region fails an assertion; one inside it that is not an allocated
    // block stops the system.
    teko_assert(result != Heap::FreeResult::kOutsideRegion);
    if (result == Heap::FreeResult::kNotAllocated) {
        teko_crash("FreeRTOS Assert");
    }
    teko_assert(result == Heap::FreeResult::kOk);
}

// The calling thread's block record, or null when it is not traced (or accounting is busy).
BlockSizes* traced_blocks_of_current_thread() {
    if (memmgr_heap_thread_trace_depth != 0 || memmgr_heap_thread_dict == nullptr) {
        return nullptr;
    }
    const TekoThreadId thread = kernel_task_current();
    // A null current task records nothing.
    if (thread == nullptr) {
        return nullptr;
    }
    const auto found = memmgr_heap_thread_dict->find(thread);
    return found == memmgr_heap_thread_dict->end() ? nullptr : &found->second;
}

void record_block(const void* block, size_t size) {
    if (BlockSizes* blocks = traced_blocks_of_current_thread()) {
        TraceDepth depth;
        // The depth is raised before inserting, since the insertion may allocate and would
        // otherwise try to record itself.
        blocks->insert_or_assign(block, size);
    }
}

// A block freed by another thread stays in its allocator's record (and no longer counts there).
void forget_block(const void* block) {
    if (BlockSizes* blocks = traced_blocks_of_current_thread()) {
        TraceDepth depth;
        blocks->erase(block);
    }
}

void* device_address(const void* address) {
    const TekoHalMemoryRegion& region = heap_region();
    // Same offset on the device side: a block 0x40 past region.start maps to region.device_address
    // + 0x40.
    const auto offset = static_cast<uintptr_t>(static_cast<const uint8_t*>(address) - region.start);
    return reinterpret_cast<void*>(region.device_address + offset);
}

}  // namespace

void* pvPortMalloc(size_t size) {
    check_not_in_interrupt();
    void* block = nullptr;
    {
        SchedulerSuspension suspension;
        initialise_on_first_use();
        block = heap.allocate(size);
        if (block != nullptr) {
            record_block(block, size);
        }
    }
    if (block == nullptr) {
        // Reported after the suspension ends; a zero-size request gets its own message.
        teko_crash(size == 0 ? "malloc(0)" : "out of memory");
    }
    // The low bits must be zero; the mask test needs kAlignment to be a power of two.
    if ((reinterpret_cast<uintptr_t>(block) & (Heap::kAlignment - 1)) != 0) {
        teko_crash("FreeRTOS Assert");
    }
    return block;
}

void vPortFree(void* pointer) {
    check_not_in_interrupt();
    // Null is accepted and ignored, as free does.
    if (pointer == nullptr) {
        return;
    }
    SchedulerSuspension suspension;
    // Checked before the record and the heap change, so a bad pointer stops the system with both
    // untouched.
    check_block(pointer);
    forget_block(pointer);
    heap.release(pointer);
}

size_t memmgr_heap_get_payload_size(const void* pointer) {
    check_not_in_interrupt();
    SchedulerSuspension suspension;
    check_block(pointer);
    return heap.payload_size(pointer);
}

size_t xPortGetTotalHeapSize() {
    return heap_region().size_bytes;
}
size_t xPortGetFreeHeapSize() {
    return heap.free_bytes();
}
size_t xPortGetMinimumEverFreeHeapSize() {
    return heap.minimum_ever_free_bytes();
}
size_t memmgr_get_total_heap() {
    return xPortGetTotalHeapSize();
}
size_t memmgr_get_free_heap() {
    return xPortGetFreeHeapSize();
}
size_t memmgr_get_minimum_free_heap() {
    return xPortGetMinimumEverFreeHeapSize();
}

size_t memmgr_heap_get_max_free_block() {
    SchedulerSuspension suspension;
    return heap.max_free_block();
}

void memmgr_heap_printf_free_blocks() {
    MemmgrHeapBlockInfo* records = nullptr;
    size_t copied = 0;
    {
        SchedulerSuspension suspension;
        // One spare record: allocating the records may split a free block in two.
        const size_t capacity = heap.free_block_count() + 1;
        // Allocated under the same suspension that copies the list, so no other task changes the
        // free blocks in between; pvPortMalloc's own suspension nests inside it.
        records = static_cast<MemmgrHeapBlockInfo*>(pvPortMalloc(capacity * sizeof *records));
        heap.for_each_free_block([&](const void* header, size_t size) {
            if (copied < capacity) {
                records[copied++] = MemmgrHeapBlockInfo{header, size};
            }
        });
    }
    // Printed after the scheduler resumes, from the copy.
    for (size_t i = 0; i < copied; ++i) {
        printf("A %p S %lu\r\n", device_address(records[i].addr),
               static_cast<unsigned long>(records[i].size));
    }
    vPortFree(records);
}

void* memmgr_alloc_from_pool(size_t size) {
    void* memory = teko_hal_memory_alloc(size);
    // Falls back to the heap, so a full pool still yields memory or stops the system.
    return memory != nullptr ? memory : pvPortMalloc(size);
}

size_t memmgr_pool_get_free() {
    return teko_hal_memory_get_free();
}
size_t memmgr_pool_get_max_block() {
    return teko_hal_memory_max_pool_block();
}

void memmgr_heap_enable_thread_trace(TekoThreadId thread_id) {
    SchedulerSuspension suspension;
    initialise_on_first_use();
    TraceDepth depth;
    // Enabling a thread twice fails the check; the new record starts empty, so only later
    // allocations count.
    teko_check(memmgr_heap_thread_dict->find(thread_id) == memmgr_heap_thread_dict->end());
    memmgr_heap_thread_dict->emplace(thread_id, BlockSizes{});
}

void memmgr_heap_disable_thread_trace(TekoThreadId thread_id) {
    SchedulerSuspension suspension;
    TraceDepth depth;
    teko_check(memmgr_heap_thread_dict != nullptr);
    const auto found = memmgr_heap_thread_dict->find(thread_id);
    teko_check(found != memmgr_heap_thread_dict->end());
    // Dropping the record drops its block list; the blocks themselves stay allocated.
    memmgr_heap_thread_dict->erase(found);
}

size_t memmgr_heap_get_thread_memory(TekoThreadId thread_id) {
    SchedulerSuspension suspension;
    if (memmgr_heap_thread_dict == nullptr) {
        // All bits set means the thread is not traced, which is distinct from a traced thread
        // holding 0 bytes.
        return static_cast<size_t>(-1);
    }
    const auto found = memmgr_heap_thread_dict->find(thread_id);
    if (found == memmgr_heap_thread_dict->end()) {
        return static_cast<size_t>(-1);
    }
    size_t total = 0;
    for (const auto& [block, size] : found->second) {
        // Blocks freed by another thread stay in the record; this check keeps them out of the
        // total, e.g. recorded blocks of 16 and 32 bytes, with the 16 freed elsewhere, give 32.
        if (heap.is_allocated(block)) {
            total += size;
        }
    }
    return total;
}

#if OSTREL_TARGET_SIM
void memmgr_heap_reset() {
    heap = Heap{};
    // Only the pointer is dropped: the map's storage is wiped with the region below, so no
    // destructor runs.
    memmgr_heap_thread_dict = nullptr;  // lived in the region
    memmgr_heap_thread_trace_depth = 0;
    const TekoHalMemoryRegion& region = heap_region();
    Heap::release_region(region.start, region.size_bytes);
    memset(region.start, 0, region.size_bytes);
}
#endif
