#include "heap.h"

#include <cstring>
#include <new>

namespace teko::core {

namespace {

constexpr uintptr_t kAlignmentMask = Heap::kAlignment - 1;
// Requests from here on are refused outright (bit 31 is the allocated mark).
constexpr size_t kLargestRequest = Heap::kAllocatedBit - Heap::kHeaderSize - Heap::kAlignment;

uint8_t* bytes(BlockLink* block) {
    return reinterpret_cast<uint8_t*>(block);
}
const uint8_t* bytes(const BlockLink* block) {
    return reinterpret_cast<const uint8_t*>(block);
}

BlockLink* place_header(uint8_t* at, uint32_t block_size) {
    return new (at) BlockLink{0, block_size};
}

}  // namespace

void Heap::init(uint8_t* start, size_t size) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(start);
    const size_t skipped = ((address + kAlignmentMask) & ~kAlignmentMask) - address;
    base_ = start + skipped;
    region_size_ = size - skipped;
    const uintptr_t end_address =
        (reinterpret_cast<uintptr_t>(base_) + region_size_ - kHeaderSize) & ~kAlignmentMask;
    end_ = place_header(reinterpret_cast<uint8_t*>(end_address), 0);
    BlockLink* first = place_header(base_, static_cast<uint32_t>(bytes(end_) - base_));
    first->next_free = link_to(end_);
    start_ = BlockLink{link_to(first), 0};
    free_bytes_ = first->block_size;
    minimum_ever_free_bytes_ = free_bytes_;
}

BlockLink* Heap::next(const BlockLink* block) const {
    if (block->next_free == 0) {
        return nullptr;
    }
    return reinterpret_cast<BlockLink*>(base_ + block->next_free - kHeaderSize);
}

// Offsets are counted from one header before the region so that no block links as 0.
uint32_t Heap::link_to(const BlockLink* block) const {
    return static_cast<uint32_t>(bytes(block) - base_ + kHeaderSize);
}

void* Heap::allocate(size_t size) {
    if (!initialized() || size == 0 || size > kLargestRequest) {
        return nullptr;
    }
    const size_t wanted = (size + kHeaderSize + kAlignmentMask) & ~kAlignmentMask;
    if (wanted > free_bytes_) {
        return nullptr;
    }
    BlockLink* previous = &start_;
    BlockLink* block = next(previous);
    while (block != end_ && block->block_size < wanted) {
        previous = block;
        block = next(block);
    }
    if (block == end_) {
        return nullptr;
    }
    previous->next_free = block->next_free;
    if (block->block_size - wanted > kMinimumSplit) {
        BlockLink* rest =
            place_header(bytes(block) + wanted, static_cast<uint32_t>(block->block_size - wanted));
        block->block_size = static_cast<uint32_t>(wanted);
        insert_free_block(rest);
    }
    free_bytes_ -= block->block_size;
    if (free_bytes_ < minimum_ever_free_bytes_) {
        minimum_ever_free_bytes_ = free_bytes_;
    }
    block->block_size |= kAllocatedBit;
    block->next_free = 0;
    void* payload = bytes(block) + kHeaderSize;
    memset(payload, 0, size);
    return payload;
}

const BlockLink* Heap::header_of(const void* pointer) const {
    return reinterpret_cast<const BlockLink*>(static_cast<const uint8_t*>(pointer) - kHeaderSize);
}

bool Heap::holds_block_address(const void* pointer) const {
    if (!initialized()) {
        return false;
    }
    const auto* address = static_cast<const uint8_t*>(pointer);
    return address >= base_ + kHeaderSize && address < bytes(end_) &&
           (reinterpret_cast<uintptr_t>(address) & kAlignmentMask) == 0;
}

Heap::FreeResult Heap::check(const void* pointer) const {
    // The range is checked before the header is read: a foreign pointer may point anywhere.
    if (!holds_block_address(pointer)) {
        return FreeResult::kOutsideRegion;
    }
    const BlockLink* block = header_of(pointer);
    if ((block->block_size & kAllocatedBit) == 0 || block->next_free != 0) {
        return FreeResult::kNotAllocated;
    }
    const size_t block_size = block->block_size & ~kAllocatedBit;
    if (block_size < kHeaderSize || block_size - kHeaderSize >= region_size_ ||
        block_size > static_cast<size_t>(bytes(end_) - bytes(block))) {
        return FreeResult::kBadSize;
    }
    return FreeResult::kOk;
}

size_t Heap::payload_size(const void* pointer) const {
    return (header_of(pointer)->block_size & ~kAllocatedBit) - kHeaderSize;
}

Heap::FreeResult Heap::release(void* pointer) {
    const FreeResult result = check(pointer);
    if (result != FreeResult::kOk) {
        return result;
    }
    auto* block = const_cast<BlockLink*>(header_of(pointer));
    block->block_size &= ~kAllocatedBit;
    free_bytes_ += block->block_size;
    memset(pointer, 0, block->block_size - kHeaderSize);
    insert_free_block(block);
    return FreeResult::kOk;
}

void Heap::insert_free_block(BlockLink* block) {
    BlockLink* previous = &start_;
    while (next(previous) < block) {
        previous = next(previous);
    }
    BlockLink* following = next(previous);
    if (previous != &start_ && bytes(previous) + previous->block_size == bytes(block)) {
        previous->block_size += block->block_size;
        *block = BlockLink{};
        block = previous;
    }
    if (following != end_ && bytes(block) + block->block_size == bytes(following)) {
        block->block_size += following->block_size;
        block->next_free = following->next_free;
        *following = BlockLink{};
    } else {
        block->next_free = link_to(following);
    }
    if (block != previous) {
        previous->next_free = link_to(block);
    }
}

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
