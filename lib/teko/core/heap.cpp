/*
 * Implements a first-fit allocator over one region handed to init. Every block starts with a
 * BlockLink_t header whose size carries the allocated mark in bit 31. Free blocks form an
 * address-sorted list linked by offsets, running from the xStart sentinel to the zero-size pxEnd
 * header at the region's end. allocate splits the first block that is large enough, and release
 * validates the pointer through check before insert_free_block merges the block with touching free
 * neighbours. Under AddressSanitizer, free payloads and unrequested tails are poisoned, and check
 * uses that poisoning to reject pointers into free memory.
 */
#include "heap.h"

#include <cstring>
#include <new>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEKO_HEAP_POISONING 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TEKO_HEAP_POISONING 1
#endif
#if TEKO_HEAP_POISONING
#include <sanitizer/asan_interface.h>
#endif

namespace teko::core {

namespace {

constexpr uintptr_t kAlignmentMask = Heap::kAlignment - 1;
// Requests from here on are refused outright (bit 31 is the allocated mark).
constexpr size_t kLargestRequest = Heap::xBlockAllocatedBit - Heap::kHeaderSize - Heap::kAlignment;

uint8_t* bytes(BlockLink_t* block) {
    return reinterpret_cast<uint8_t*>(block);
}
const uint8_t* bytes(const BlockLink_t* block) {
    return reinterpret_cast<const uint8_t*>(block);
}

void poison(const void* at, size_t size) {
#if TEKO_HEAP_POISONING
    ASAN_POISON_MEMORY_REGION(at, size);
#else
    (void)at;
    (void)size;
#endif
}

void unpoison(const void* at, size_t size) {
#if TEKO_HEAP_POISONING
    ASAN_UNPOISON_MEMORY_REGION(at, size);
#else
    (void)at;
    (void)size;
#endif
}

bool is_poisoned(const void* at) {
#if TEKO_HEAP_POISONING
    return __asan_address_is_poisoned(at) != 0;
#else
    (void)at;
    return false;
#endif
}

// Unpoisons the header bytes first, since the spot may lie inside a poisoned free payload.
BlockLink_t* place_header(uint8_t* at, uint32_t block_size) {
    unpoison(at, sizeof(BlockLink_t));
    return new (at) BlockLink_t{0, block_size};
}

// A free block's payload is out of bounds for everyone.
void poison_payload(BlockLink_t* block) {
    poison(bytes(block) + Heap::kHeaderSize, block->xBlockSize - Heap::kHeaderSize);
}

}  // namespace

void Heap::release_region(uint8_t* start, size_t size) {
    unpoison(start, size);
}

void Heap::init(uint8_t* start, size_t size) {
    release_region(start, size);
    const uintptr_t address = reinterpret_cast<uintptr_t>(start);
    // Rounds start up to kAlignment; for example, with 8-byte alignment, address 0x1003 skips 5
    // bytes.
    const size_t skipped = ((address + kAlignmentMask) & ~kAlignmentMask) - address;
    base_ = start + skipped;
    region_size_ = size - skipped;
    // The end header sits on the last aligned address that still leaves room for a header, and has
    // size 0.
    const uintptr_t end_address =
        (reinterpret_cast<uintptr_t>(base_) + region_size_ - kHeaderSize) & ~kAlignmentMask;
    pxEnd = place_header(reinterpret_cast<uint8_t*>(end_address), 0);
    BlockLink_t* first = place_header(base_, static_cast<uint32_t>(bytes(pxEnd) - base_));
    first->pxNextFreeBlock = link_to(pxEnd);
    // xStart is a sentinel outside the region with size 0; insert_free_block never merges into it.
    xStart = BlockLink_t{link_to(first), 0};
    poison_payload(first);
    xFreeBytesRemaining = first->xBlockSize;
    xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
}

BlockLink_t* Heap::next(const BlockLink_t* block) const {
    // Link 0 ends the chain and, together with the allocated mark, identifies an allocated header.
    if (block->pxNextFreeBlock == 0) {
        return nullptr;
    }
    return reinterpret_cast<BlockLink_t*>(base_ + block->pxNextFreeBlock - kHeaderSize);
}

// Offsets are counted from one header before the region so that no block links as 0.
uint32_t Heap::link_to(const BlockLink_t* block) const {
    return static_cast<uint32_t>(bytes(block) - base_ + kHeaderSize);
}

void* Heap::allocate(size_t size) {
    if (!initialized() || size == 0 || size > kLargestRequest) {
        return nullptr;
    }
    // Header plus request, rounded up to kAlignment; for example, with an 8-byte header and
    // alignment, size 10 needs 24 bytes.
    const size_t wanted = (size + kHeaderSize + kAlignmentMask) & ~kAlignmentMask;
    // Cheap refusal before the walk; even when the total is enough, the walk can still fail if no
    // single free block fits.
    if (wanted > xFreeBytesRemaining) {
        return nullptr;
    }
    BlockLink_t* previous = &xStart;
    BlockLink_t* block = next(previous);
    // First fit, in address order.
    while (block != pxEnd && block->xBlockSize < wanted) {
        previous = block;
        block = next(block);
    }
    if (block == pxEnd) {
        return nullptr;
    }
    previous->pxNextFreeBlock = block->pxNextFreeBlock;
    // The rest is split off only when it is larger than kMinimumSplit. Otherwise the whole block
    // is handed out and counted, so the block may be larger than wanted.
    if (block->xBlockSize - wanted > kMinimumSplit) {
        BlockLink_t* rest =
            place_header(bytes(block) + wanted, static_cast<uint32_t>(block->xBlockSize - wanted));
        block->xBlockSize = static_cast<uint32_t>(wanted);
        insert_free_block(rest);
    }
    xFreeBytesRemaining -= block->xBlockSize;
    if (xFreeBytesRemaining < xMinimumEverFreeBytesRemaining) {
        xMinimumEverFreeBytesRemaining = xFreeBytesRemaining;
    }
    // The mark and a zero link are exactly what check later requires of an allocated header.
    block->xBlockSize |= xBlockAllocatedBit;
    block->pxNextFreeBlock = 0;
    void* payload = bytes(block) + kHeaderSize;
    // Only the requested bytes become readable; the rounding tail stays poisoned, which
    // payload_size relies on.
    unpoison(payload, size);
    memset(payload, 0, size);
    return payload;
}

const BlockLink_t* Heap::header_of(const void* pointer) const {
    return reinterpret_cast<const BlockLink_t*>(static_cast<const uint8_t*>(pointer) - kHeaderSize);
}

bool Heap::holds_block_address(const void* pointer) const {
    if (!initialized()) {
        return false;
    }
    const auto* address = static_cast<const uint8_t*>(pointer);
    // Payloads start at least one header past base_, end before the end header, and are aligned.
    return address >= base_ + kHeaderSize && address < bytes(pxEnd) &&
           (reinterpret_cast<uintptr_t>(address) & kAlignmentMask) == 0;
}

// Blocks tile the region, so stepping by block sizes from the end of the last free block below
// `header` (or from the region's start) lands on `header` exactly when it starts a block.
bool Heap::is_block_start(const BlockLink_t* header) const {
    const BlockLink_t* free_below = &xStart;
    // Stops at the last free block below header; pxEnd bounds the walk, since holds_block_address
    // already placed header below it.
    while (next(free_below) < header) {
        free_below = next(free_below);
    }
    const uint8_t* at = free_below == &xStart ? base_ : bytes(free_below) + free_below->xBlockSize;
    while (at < bytes(header)) {
        const size_t size =
            reinterpret_cast<const BlockLink_t*>(at)->xBlockSize & ~xBlockAllocatedBit;
        if (size < kHeaderSize) {
            return false;  // a damaged chain proves nothing
        }
        at += size;
    }
    return at == bytes(header);
}

Heap::FreeResult Heap::check(const void* pointer) const {
    // The range is checked before the header is read: a foreign pointer may point anywhere.
    if (!holds_block_address(pointer)) {
        return FreeResult::kOutsideRegion;
    }
    const BlockLink_t* block = header_of(pointer);
    // Inside a free block's payload: once a header, now merged into a free neighbour.
    if (is_poisoned(block)) {
        return FreeResult::kNotAllocated;
    }
    // A released block either has its mark cleared or links into the free list, so a second
    // release stops here.
    if ((block->xBlockSize & xBlockAllocatedBit) == 0 || block->pxNextFreeBlock != 0) {
        return FreeResult::kNotAllocated;
    }
    // Payload bytes can look like an allocated header; only the block chain says where blocks
    // begin.
    if (!is_block_start(block)) {
        return FreeResult::kNotAllocated;
    }
    const size_t block_size = block->xBlockSize & ~xBlockAllocatedBit;
    // The size must fit the region and must not run past the end header.
    if (block_size < kHeaderSize || block_size - kHeaderSize >= region_size_ ||
        block_size > static_cast<size_t>(bytes(pxEnd) - bytes(block))) {
        return FreeResult::kBadSize;
    }
    return FreeResult::kOk;
}

size_t Heap::payload_size(const void* pointer) const {
    // Without poisoning this is the whole payload, including the rounding tail.
    const size_t size = (header_of(pointer)->xBlockSize & ~xBlockAllocatedBit) - kHeaderSize;
#if TEKO_HEAP_POISONING
    // Only the requested bytes are readable; the rest of the block is poisoned.
    if (const void* poisoned = __asan_region_is_poisoned(const_cast<void*>(pointer), size)) {
        // The first poisoned byte marks the end of the requested bytes, so a 10-byte request
        // reports 10.
        return static_cast<size_t>(static_cast<const uint8_t*>(poisoned) -
                                   static_cast<const uint8_t*>(pointer));
    }
#endif
    return size;
}

Heap::FreeResult Heap::release(void* pointer) {
    const FreeResult result = check(pointer);
    if (result != FreeResult::kOk) {
        return result;
    }
    auto* block = const_cast<BlockLink_t*>(header_of(pointer));
    // The mark is cleared before counting, so xBlockSize holds the plain size.
    block->xBlockSize &= ~xBlockAllocatedBit;
    xFreeBytesRemaining += block->xBlockSize;
    unpoison(pointer, block->xBlockSize - kHeaderSize);
    // The whole payload is zeroed so merged blocks and later allocations start clean;
    // insert_free_block then poisons it again.
    memset(pointer, 0, block->xBlockSize - kHeaderSize);
    insert_free_block(block);
    return FreeResult::kOk;
}

void Heap::insert_free_block(BlockLink_t* block) {
    BlockLink_t* previous = &xStart;
    while (next(previous) < block) {
        previous = next(previous);
    }
    BlockLink_t* following = next(previous);
    // Merges with the free block just below when it ends exactly where this one starts. The
    // absorbed header is wiped so its bytes no longer look like a block.
    if (previous != &xStart && bytes(previous) + previous->xBlockSize == bytes(block)) {
        previous->xBlockSize += block->xBlockSize;
        *block = BlockLink_t{};
        block = previous;
    }
    // pxEnd is never absorbed; a touching free block above is taken in and its link inherited.
    if (following != pxEnd && bytes(block) + block->xBlockSize == bytes(following)) {
        block->xBlockSize += following->xBlockSize;
        block->pxNextFreeBlock = following->pxNextFreeBlock;
        *following = BlockLink_t{};
    } else {
        block->pxNextFreeBlock = link_to(following);
    }
    // After a downward merge, previous already links to the merged block.
    if (block != previous) {
        previous->pxNextFreeBlock = link_to(block);
    }
    // Poisoning the merged payload also covers any wiped headers, which lets check reject old
    // pointers into it.
    poison_payload(block);
}

// Returns 0 when no free block is reported.
size_t Heap::max_free_block() const {
    size_t largest = 0;
    for_each_free_block([&largest](const void*, size_t size) {
        if (size > largest) {
            largest = size;
        }
    });
    return largest;
}

size_t Heap::free_block_count() const {
    size_t count = 0;
    for_each_free_block([&count](const void*, size_t) { ++count; });
    return count;
}

}  // namespace teko::core
