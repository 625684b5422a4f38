#include "heap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace teko::core {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr size_t kRegionSize = 205172;  // the chip's heap RAM

// A heap over memory laid out like the chip's: the region starts 4 bytes past an 8-byte boundary.
class HeapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Heap::release_region(memory_, sizeof memory_);
        memset(memory_, 0xA5, sizeof memory_);
        heap_.init(region(), kRegionSize);
    }
    void TearDown() override { Heap::release_region(memory_, sizeof memory_); }

    uint8_t* region() { return memory_ + 4; }
    size_t offset(const void* address) {
        return static_cast<size_t>(static_cast<const uint8_t*>(address) - region());
    }
    // (offset from the region start, size) of every free block.
    std::vector<std::pair<size_t, size_t>> free_blocks() {
        std::vector<std::pair<size_t, size_t>> blocks;
        heap_.for_each_free_block(
            [&](const void* header, size_t size) { blocks.emplace_back(offset(header), size); });
        return blocks;
    }
    // Block size an allocation took, read from the free counter.
    size_t block_size_of(size_t request) {
        const size_t before = heap_.free_bytes();
        EXPECT_NE(heap_.allocate(request), nullptr);
        return before - heap_.free_bytes();
    }

    alignas(8) uint8_t memory_[kRegionSize + 4];
    Heap heap_;
};

TEST_F(HeapTest, FreshHeapIsOneBlockBetweenAlignedStartAndEndMarker) {
    // Start aligned up by 4, end marker in the last aligned 8 bytes.
    EXPECT_THAT(free_blocks(), ElementsAre(Pair(4, 205160)));
    EXPECT_EQ(heap_.free_bytes(), 205160u);
    EXPECT_EQ(heap_.minimum_ever_free_bytes(), 205160u);
    EXPECT_EQ(heap_.max_free_block(), 205160u);
}

TEST_F(HeapTest, BlockIsRequestPlusHeaderRoundedToEight) {
    EXPECT_EQ(block_size_of(1), 16u);
    EXPECT_EQ(block_size_of(8), 16u);
    EXPECT_EQ(block_size_of(9), 24u);
    EXPECT_EQ(block_size_of(100), 112u);
}

TEST_F(HeapTest, PayloadIsAlignedAndRequestedBytesAreZero) {
    auto* first = static_cast<uint8_t*>(heap_.allocate(13));
    auto* second = static_cast<uint8_t*>(heap_.allocate(40));
    for (auto* payload : {first, second}) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(payload) % 8, 0u);
    }
    EXPECT_EQ(offset(first), 12u);  // after the first header
    EXPECT_EQ(std::vector<uint8_t>(first, first + 13), std::vector<uint8_t>(13, 0));
    memset(second, 0x77, 40);
    ASSERT_EQ(heap_.release(second), Heap::FreeResult::kOk);
    auto* again = static_cast<uint8_t*>(heap_.allocate(40));
    EXPECT_EQ(again, second);
    EXPECT_EQ(std::vector<uint8_t>(again, again + 40), std::vector<uint8_t>(40, 0));
}

TEST_F(HeapTest, RemainderIsSplitOffOnlyWhenLargerThanSixteen) {
    struct Case {
        size_t free_block;    // size of the hole the request lands in
        size_t taken;         // block the 100-byte request gets
        size_t left_in_hole;  // free block left behind (0: none)
    };
    for (const Case& c : {Case{120, 120, 0}, Case{136, 112, 24}, Case{128, 128, 0}}) {
        SCOPED_TRACE(c.free_block);
        SetUp();
        void* hole = heap_.allocate(c.free_block - 8);
        void* guard = heap_.allocate(1);
        ASSERT_NE(guard, nullptr);
        ASSERT_EQ(heap_.release(hole), Heap::FreeResult::kOk);
        const size_t before = heap_.free_bytes();
        EXPECT_EQ(heap_.allocate(100), hole);  // first fit: the lowest block that fits
        EXPECT_EQ(before - heap_.free_bytes(), c.taken);
        const size_t blocks = free_blocks().size();
        EXPECT_EQ(blocks, c.left_in_hole == 0 ? 1u : 2u);
        if (c.left_in_hole != 0) {
            EXPECT_EQ(free_blocks().front(),
                      std::make_pair(offset(hole) - 8 + 112, c.left_in_hole));
        }
    }
}

TEST_F(HeapTest, AdjacentFreeBlocksCoalesce) {
    void* a = heap_.allocate(24);
    void* b = heap_.allocate(24);
    void* c = heap_.allocate(24);
    void* d = heap_.allocate(24);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(heap_.release(a), Heap::FreeResult::kOk);
    ASSERT_EQ(heap_.release(c), Heap::FreeResult::kOk);
    EXPECT_EQ(free_blocks().size(), 3u);
    ASSERT_EQ(heap_.release(b), Heap::FreeResult::kOk);  // joins both neighbours
    EXPECT_THAT(free_blocks(), ElementsAre(Pair(4, 96), Pair(4 + 128, 205160 - 128)));
    ASSERT_EQ(heap_.release(d), Heap::FreeResult::kOk);  // and the tail
    EXPECT_THAT(free_blocks(), ElementsAre(Pair(4, 205160)));
    EXPECT_EQ(heap_.free_bytes(), 205160u);
}

TEST_F(HeapTest, FreeRestoresCountersAndMinimumKeepsTheLowPoint) {
    const size_t initial = heap_.free_bytes();
    void* big = heap_.allocate(5000);
    const size_t low = heap_.free_bytes();
    ASSERT_EQ(heap_.release(big), Heap::FreeResult::kOk);
    EXPECT_EQ(heap_.free_bytes(), initial);
    EXPECT_EQ(heap_.minimum_ever_free_bytes(), low);
}

TEST_F(HeapTest, RefusedRequests) {
    EXPECT_EQ(heap_.allocate(0), nullptr);
    EXPECT_EQ(heap_.allocate(0x80000000u), nullptr);
    EXPECT_EQ(heap_.allocate(SIZE_MAX), nullptr);
    EXPECT_EQ(heap_.allocate(205160), nullptr);  // the header does not fit any more
    EXPECT_NE(heap_.allocate(205152), nullptr);  // exactly the whole block
    EXPECT_EQ(heap_.free_bytes(), 0u);
    EXPECT_EQ(heap_.max_free_block(), 0u);
    EXPECT_EQ(heap_.allocate(1), nullptr);
}

TEST_F(HeapTest, FragmentedHeapRefusesWhatNoSingleBlockHolds) {
    std::vector<void*> blocks;
    while (void* block = heap_.allocate(1000)) {
        blocks.push_back(block);
    }
    // Every other block, keeping the last one apart from the tail of the region.
    for (size_t i = 0; i + 1 < blocks.size(); i += 2) {
        ASSERT_EQ(heap_.release(blocks[i]), Heap::FreeResult::kOk);
    }
    EXPECT_GT(heap_.free_bytes(), 2000u);
    EXPECT_EQ(heap_.max_free_block(), 1008u);
    EXPECT_EQ(heap_.allocate(1001), nullptr);
    EXPECT_NE(heap_.allocate(1000), nullptr);
}

TEST_F(HeapTest, BadFreesAreRecognised) {
    auto* block = static_cast<uint8_t*>(heap_.allocate(64));
    int outside = 0;
    EXPECT_EQ(heap_.release(&outside), Heap::FreeResult::kOutsideRegion);
    EXPECT_EQ(heap_.release(block + 4), Heap::FreeResult::kOutsideRegion);  // misaligned
    EXPECT_EQ(heap_.release(block + 16), Heap::FreeResult::kNotAllocated);  // inside the block
    EXPECT_TRUE(heap_.is_allocated(block));
    EXPECT_EQ(heap_.payload_size(block), 64u);
    EXPECT_EQ(heap_.release(block), Heap::FreeResult::kOk);
    EXPECT_FALSE(heap_.is_allocated(block));
    EXPECT_EQ(heap_.release(block), Heap::FreeResult::kNotAllocated);  // twice
    EXPECT_THAT(free_blocks(), ElementsAre(Pair(4, 205160)));
}

// Payload that happens to read like an allocated header (null link, allocated bit, a plausible
// size) is still no block: freeing behind it would hand live memory out twice.
TEST_F(HeapTest, FreeBehindAForgedHeaderIsRefused) {
    auto* block = static_cast<uint8_t*>(heap_.allocate(64));
    auto* after = heap_.allocate(16);
    const BlockLink_t forged{0, Heap::xBlockAllocatedBit | 24};
    memcpy(block + 16, &forged, sizeof forged);
    const auto holes = free_blocks();
    EXPECT_EQ(heap_.release(block + 24), Heap::FreeResult::kNotAllocated);
    EXPECT_FALSE(heap_.is_allocated(block + 24));
    EXPECT_EQ(free_blocks(), holes);
    EXPECT_EQ(heap_.release(block), Heap::FreeResult::kOk);
    EXPECT_EQ(heap_.release(after), Heap::FreeResult::kOk);
}

TEST(HeapUninitialised, RefusesEverything) {
    Heap heap;
    int value = 0;
    EXPECT_EQ(heap.allocate(8), nullptr);
    EXPECT_EQ(heap.release(&value), Heap::FreeResult::kOutsideRegion);
    EXPECT_EQ(heap.free_block_count(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The firmware's own heap errors are reported like the host's: a read of a freed block and a
// write past the request both stop the program with AddressSanitizer's report.
TEST_F(HeapTest, AddressSanitizerSeesUseAfterFreeAndOverrun) {
    auto* freed = static_cast<volatile uint8_t*>(heap_.allocate(32));
    ASSERT_EQ(heap_.release(const_cast<uint8_t*>(freed)), Heap::FreeResult::kOk);
    EXPECT_DEATH((void)freed[0], "AddressSanitizer");
    auto* block = static_cast<volatile uint8_t*>(heap_.allocate(13));
    block[12] = 1;
    EXPECT_DEATH(block[13] = 1, "AddressSanitizer");
    // realloc copies only what was asked for.
    EXPECT_EQ(heap_.payload_size(const_cast<uint8_t*>(block)), 13u);
}
#endif

}  // namespace
}  // namespace teko::core
