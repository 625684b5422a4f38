// The allocator behind the firmware heap: first fit over one region, free list in address order,
// immediate coalescing, 8-byte alignment, zero-filled allocations and wiped frees.
//
// Pure bookkeeping: no locking, no crash. memmgr.cpp serialises it and turns its refusals into
// crashes.
//
// Under AddressSanitizer the free blocks' payloads and the bytes past each request are poisoned,
// so that the firmware's use after free and overruns within the region are reported like those of
// the host's own heap. The block headers stay readable: the allocator walks them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace teko::core {

// In front of every block, free or allocated. Eight bytes on the chip and on the host alike: the
// free-list link is an offset into the region, not a pointer, so block sizes match the chip's.
struct BlockLink_t {
    uint32_t pxNextFreeBlock;  // link to the next free block in address order; 0 while allocated
    uint32_t xBlockSize;  // whole block with this header; xBlockAllocatedBit set while allocated
};
static_assert(sizeof(BlockLink_t) == 8);

class Heap {
  public:
    static constexpr size_t kHeaderSize = sizeof(BlockLink_t);
    static constexpr size_t kAlignment = 8;
    // A free remainder is split off only when larger than this.
    static constexpr size_t kMinimumSplit = 2 * kHeaderSize;
    static constexpr uint32_t xBlockAllocatedBit = 0x80000000u;

    enum class FreeResult {
        kOk,
        kOutsideRegion,  // not a block address of this heap
        kNotAllocated,   // double free, or a pointer into the middle of a block
        kBadSize,        // the header is damaged
    };

    // Takes the region [start, start + size); aligns its start and places the end marker.
    void init(uint8_t* start, size_t size);
    // Gives the region back whole (readable again under AddressSanitizer).
    static void release_region(uint8_t* start, size_t size);
    bool initialized() const { return pxEnd != nullptr; }

    // The block's payload (zeroed for `size` bytes), or null when `size` is 0, too large, or no
    // free block fits.
    void* allocate(size_t size);
    FreeResult release(void* pointer);

    // What release would find (kOk: an allocated block of this heap), without changing anything.
    FreeResult check(const void* pointer) const;
    bool is_allocated(const void* pointer) const { return check(pointer) == FreeResult::kOk; }
    // Payload bytes the allocated block behind `pointer` holds (at least what was requested;
    // exactly that under AddressSanitizer).
    size_t payload_size(const void* pointer) const;

    size_t free_bytes() const { return xFreeBytesRemaining; }
    size_t minimum_ever_free_bytes() const { return xMinimumEverFreeBytesRemaining; }
    size_t max_free_block() const;
    size_t free_block_count() const;

    // Calls visit(header address, block size with header) for every free block in address order.
    template <typename Visit>
    void for_each_free_block(Visit&& visit) const {
        for (const BlockLink_t* block = next(&xStart); block != pxEnd; block = next(block)) {
            visit(static_cast<const void*>(block), static_cast<size_t>(block->xBlockSize));
        }
    }

  private:
    BlockLink_t* next(const BlockLink_t* block) const;
    uint32_t link_to(const BlockLink_t* block) const;
    const BlockLink_t* header_of(const void* pointer) const;
    bool holds_block_address(const void* pointer) const;
    bool is_block_start(const BlockLink_t* header) const;
    void insert_free_block(BlockLink_t* block);

    BlockLink_t xStart{};          // list head: its link is the lowest free block
    BlockLink_t* pxEnd = nullptr;  // end marker in the last aligned 8 bytes of the region
    uint8_t* base_ = nullptr;      // aligned start of the region
    size_t region_size_ = 0;       // size after alignment
    size_t xFreeBytesRemaining = 0;
    size_t xMinimumEverFreeBytesRemaining = 0;
};

}  // namespace teko::core
