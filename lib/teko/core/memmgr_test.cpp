/*
 * Tests for the firmware heap: block sizes and free counters, merging of freed neighbours as seen
 * in the free-block listing, largest-hole queries, realloc, calloc and strdup, the empty pool's
 * fallback, per-thread accounting, and the halts that misuse triggers. Each heap test runs its
 * body in a simulated thread through the fixture's run, which requires a normal finish; the misuse
 * cases instead require a halt with a given message. The expected numbers follow one rule: a
 * request is rounded up to a multiple of 8 and an 8-byte header is added, so 1 or 8 bytes take 16
 * and 9 bytes take 24.
 */
#include "teko/core/memmgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernel/cpu.h"
#include "memmgr_internal.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/memory.h"

namespace {

using teko::testing::run_in_thread;

// Size of the heap region; the HAL test checks it against the region, and both total-heap
// accessors must report it.
constexpr size_t kRegionSize = 205172;
// Interrupt line used by the interrupt-handler misuse cases; each case installs its own handler on
// it.
constexpr uint32_t kTestIrq = 7;

// Every run starts on a fresh heap, as the device does after a reset.
class MemmgrTest : public ::testing::Test {
  protected:
    void SetUp() override { memmgr_heap_reset(); }

    void run(const std::function<void()>& body) {
        const auto result = run_in_thread(body);
        // Any stop other than the body's normal end, such as a halt, fails the test and prints the
        // halt message.
        EXPECT_EQ(result.reason, sim::StopReason::kCondition) << result.halt_message;
    }
};

// Block size an allocation took, read from the free counter.
size_t block_size_of(size_t request) {
    // Measures the drop in the free counter across one allocation, so the result includes header
    // and rounding; the block is never freed, and SetUp resets the heap before the next test.
    const size_t before = xPortGetFreeHeapSize();
    teko_libc_malloc(request);
    return before - xPortGetFreeHeapSize();
}

// The chip address the free-block listing shows for the header of the block at `payload`.
unsigned long listed_address(const void* payload) {
    // The header sits 8 bytes before the payload; its offset from the host region start is added
    // to the chip address, so a payload 8 bytes past start lists as device_address itself.
    const TekoHalMemoryRegion* region = teko_hal_memory_get_region(TekoHalMemoryRegionIdHeap);
    return region->device_address +
           static_cast<unsigned long>(static_cast<const uint8_t*>(payload) - 8 - region->start);
}

std::string free_block_listing() {
    std::string output;
    // Collects printed text into `output` through the context pointer while the listing is
    // printed.
    teko_thread_set_stdout_callback(
        [](const char* data, size_t size, void* context) {
            static_cast<std::string*>(context)->append(data, size);
        },
        &output);
    memmgr_heap_printf_free_blocks();
    // Flushing before the callback is removed makes any buffered text reach `output`.
    teko_thread_stdout_flush();
    teko_thread_set_stdout_callback(nullptr, nullptr);
    return output;
}

// One parsed line of the listing: the free block's chip address and its size in bytes.
struct ListedBlock {
    unsigned long address;
    unsigned long size;
};

// The lines of a listing; every line must read "A %08lX S %lu\r\n".
std::vector<ListedBlock> parse_listing(const std::string& listing) {
    std::vector<ListedBlock> blocks;
    size_t position = 0;
    while (position < listing.size()) {
        const size_t end = listing.find("\r\n", position);
        EXPECT_NE(end, std::string::npos);
        const std::string line = listing.substr(position, end - position);
        ListedBlock block{};
        char check[64];
        // sscanf accepts any width and case, so the line is printed again in the exact format and
        // compared, which catches a missing zero pad or lowercase hex.
        EXPECT_EQ(sscanf(line.c_str(), "A %lX S %lu", &block.address, &block.size), 2) << line;
        snprintf(check, sizeof check, "A %08lX S %lu", block.address, block.size);
        EXPECT_EQ(line, check);
        blocks.push_back(block);
        // Skips the two-character "\r\n" terminator.
        position = end + 2;
    }
    return blocks;
}

// The total equals the region size; the 4000-byte request is already a multiple of 8, so it costs
// 4000 + 8 = 4008; freeing it restores the counter exactly, and the low-water mark must be at or
// below the lowest level seen.
TEST_F(MemmgrTest, BlockSizesAndCounters) {
    run([] {
        EXPECT_EQ(xPortGetTotalHeapSize(), kRegionSize);
        EXPECT_EQ(memmgr_get_total_heap(), kRegionSize);
        EXPECT_EQ(block_size_of(1), 16u);
        EXPECT_EQ(block_size_of(8), 16u);
        EXPECT_EQ(block_size_of(9), 24u);

        const size_t before = memmgr_get_free_heap();
        void* block = teko_libc_malloc(4000);
        const size_t low = memmgr_get_free_heap();
        EXPECT_EQ(before - low, 4008u);
        teko_libc_free(block);
        EXPECT_EQ(memmgr_get_free_heap(), before);
        EXPECT_LE(memmgr_get_minimum_free_heap(), low);
        // Both minimum accessors report the same low-water mark.
        EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), memmgr_get_minimum_free_heap());
    });
}

TEST_F(MemmgrTest, AdjacentFreedBlocksAreListedAsOne) {
    run([] {
        // The listing allocates its records first fit: a hole in front of the pair takes them
        // (on 32 bits they would fit the pair's 32 bytes exactly and hide it).
        void* hole = teko_libc_malloc(120);
        void* first = teko_libc_malloc(8);
        void* second = teko_libc_malloc(8);
        void* guard = teko_libc_malloc(8);
        // These asserts pin the layout the check below relies on: allocations come in address
        // order and the two 8-byte blocks lie back to back, 8 payload plus 8 header apart.
        ASSERT_LT(hole, first);
        ASSERT_EQ(static_cast<char*>(second) - static_cast<char*>(first), 16);
        teko_libc_free(hole);
        teko_libc_free(first);
        teko_libc_free(second);
        const auto blocks = parse_listing(free_block_listing());
        // One line holds both (and any free neighbour); none starts at the second block.
        int holding = 0;
        for (const ListedBlock& block : blocks) {
            EXPECT_NE(block.address, listed_address(second));
            // A line holds the pair if it starts at or before first's header and ends at or past
            // the end of second's 16-byte block; only a merged block can do both.
            if (block.address <= listed_address(first) &&
                block.address + block.size >= listed_address(second) + 16) {
                ++holding;
            }
        }
        EXPECT_EQ(holding, 1);
        // The guard stays allocated until now so the pair cannot merge with free space behind it
        // while the listing is taken.
        teko_libc_free(guard);
    });
}

// On a fresh heap the largest hole is requested less its 8-byte header, so it is consumed whole;
// freeing it must restore the same size, which shows the block merged back.
TEST_F(MemmgrTest, MaxFreeBlockIsTheLargestHole) {
    run([] {
        const size_t largest = memmgr_heap_get_max_free_block();
        EXPECT_GT(largest, 150000u);
        void* block = teko_libc_malloc(largest - 8);  // takes it whole
        EXPECT_LT(memmgr_heap_get_max_free_block(), largest);
        teko_libc_free(block);
        EXPECT_EQ(memmgr_heap_get_max_free_block(), largest);
    });
}

TEST_F(MemmgrTest, ListingShowsChipAddresses) {
    run([] {
        // Listed addresses are chip addresses, not host pointers, so they are compared with the
        // region's device address.
        const auto blocks = parse_listing(free_block_listing());
        ASSERT_FALSE(blocks.empty());
        EXPECT_GE(blocks.front().address, 0x1D890u);  // the region's start aligned up to 8
        // The last free block ends at the end marker: 0x1D88C + 205172, less its 8 bytes.
        EXPECT_EQ(blocks.back().address + blocks.back().size, 0x4F9F8u);
    });
}

TEST_F(MemmgrTest, ReallocCallocStrdup) {
    run([] {
        auto* text = static_cast<char*>(teko_libc_malloc(6));
        memcpy(text, "hello", 6);
        // Growing to 300 bytes keeps the string, and the test expects the last new byte to read
        // zero.
        text = static_cast<char*>(teko_libc_realloc(text, 300));
        EXPECT_STREQ(text, "hello");
        EXPECT_EQ(text[299], 0);
        // Shrinking to 3 keeps the first three bytes.
        text = static_cast<char*>(teko_libc_realloc(text, 3));
        EXPECT_EQ(std::string(text, 3), "hel");
        const size_t before = memmgr_get_free_heap();
        // realloc to 0 frees the block and returns null; the 3-byte block took 16 bytes (8 after
        // rounding plus the header), so the free counter rises by 16.
        EXPECT_EQ(teko_libc_realloc(text, 0), nullptr);
        EXPECT_EQ(memmgr_get_free_heap(), before + 16);

        // realloc of null acts as malloc: 8 bytes take the same 16 bytes back, returning the
        // counter to its earlier value.
        auto* fresh = static_cast<char*>(teko_libc_realloc(nullptr, 8));
        EXPECT_EQ(memmgr_get_free_heap(), before);
        auto* zeros = static_cast<uint32_t*>(teko_libc_calloc(10, 4));
        EXPECT_EQ(std::vector<uint32_t>(zeros, zeros + 10), std::vector<uint32_t>(10, 0));
        char* copy = teko_libc_strdup("copy me");
        EXPECT_STREQ(copy, "copy me");
        for (void* block :
             {static_cast<void*>(fresh), static_cast<void*>(zeros), static_cast<void*>(copy)}) {
            teko_libc_free(block);
        }
        // Freeing null returns without halting; a halt here would fail the fixture's check.
        teko_libc_free(nullptr);
    });
}

// With no pool memory both pool counters read zero and a pool request is served from the heap: 100
// rounds up to 104, plus the header, 112 bytes.
TEST_F(MemmgrTest, PoolFallsBackToTheHeap) {
    run([] {
        EXPECT_EQ(memmgr_pool_get_free(), 0u);
        EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
        const size_t before = memmgr_get_free_heap();
        EXPECT_NE(memmgr_alloc_from_pool(100), nullptr);
        EXPECT_EQ(before - memmgr_get_free_heap(), 112u);
    });
}

// Tracing counts requested bytes, not block sizes: 10 + 20 + 30 gives 60, and freeing the 10-byte
// block leaves 50. An untraced thread reads size_t(-1).
TEST_F(MemmgrTest, ThreadAccountingCountsBlocksStillHeld) {
    run([] {
        const TekoThreadId self = teko_thread_get_current_id();
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), static_cast<size_t>(-1));
        memmgr_heap_enable_thread_trace(self);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        void* ten = teko_libc_malloc(10);
        void* twenty = teko_libc_malloc(20);
        void* thirty = teko_libc_malloc(30);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 60u);
        teko_libc_free(ten);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 50u);

        // Freed by another thread: no longer held, so no longer counted.
        static void* handed_over;
        handed_over = twenty;
        TekoThread* other = teko_thread_alloc_ex(
            "Other", 1024,
            [](void*) -> int32_t {
                teko_libc_free(handed_over);
                return 0;
            },
            nullptr);
        teko_thread_start(other);
        teko_thread_join(other);
        teko_thread_free(other);
        // After the other thread frees the 20-byte block only the 30-byte one is still counted: 50
        // − 20 = 30.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 30u);

        memmgr_heap_disable_thread_trace(self);
        // Disabling tracing returns the reading to size_t(-1).
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), static_cast<size_t>(-1));
        teko_libc_free(thirty);
    });
}

// Each case resets the heap and runs in its own thread; the run must halt, and the message shows
// which check fired: the allocator's assertion for bad or forged headers, teko_assert or
// teko_check for argument checks, and fixed texts for zero size, exhaustion and interrupt context.
TEST_F(MemmgrTest, MisuseStopsTheSystem) {
    struct Case {
        const char* name;
        void (*body)();
        const char* message;
    };
    static int not_on_the_heap;
    const Case cases[] = {
        {"malloc of 0", [] { teko_libc_malloc(0); }, "malloc(0)"},
        {"more than the heap", [] { teko_libc_malloc(kRegionSize); }, "out of memory"},
        {"bit 31", [] { teko_libc_malloc(0x80000000u); }, "out of memory"},
        {"calloc overflow", [] { teko_libc_calloc(SIZE_MAX / 2, 4); }, "out of memory"},
        {"double free",
         [] {
             void* block = teko_libc_malloc(8);
             teko_libc_free(block);
             teko_libc_free(block);
         },
         "FreeRTOS Assert"},
        {"free inside a block",
         [] { teko_libc_free(static_cast<char*>(teko_libc_malloc(64)) + 16); }, "FreeRTOS Assert"},
        {"free behind a header-like word inside a block",
         [] {
             auto* block = static_cast<uint32_t*>(teko_libc_malloc(64));
             block[4] = 0;            // null free-list link
             block[5] = 0x80000018u;  // allocated, 24 bytes
             // block + 6 points at byte 24, so the forged words at bytes 16 and 20 are what the
             // allocator reads as its header.
             teko_libc_free(block + 6);
         },
         "FreeRTOS Assert"},
        {"realloc of a freed block",
         [] {
             void* block = teko_libc_malloc(8);
             teko_libc_free(block);
             teko_libc_realloc(block, 16);
         },
         "FreeRTOS Assert"},
        {"free outside the heap", [] { teko_libc_free(&not_on_the_heap); }, "teko_assert failed"},
        {"strdup of null", [] { teko_libc_strdup(nullptr); }, "teko_check failed"},
        {"traced twice",
         [] {
             memmgr_heap_enable_thread_trace(teko_thread_get_current_id());
             memmgr_heap_enable_thread_trace(teko_thread_get_current_id());
         },
         "teko_check failed"},
        {"untraced thread", [] { memmgr_heap_disable_thread_trace(teko_thread_get_current_id()); },
         "teko_check failed"},
        {"malloc in an interrupt handler",
         [] {
             // Making the line pending runs the handler, and the allocation inside it halts the
             // system.
             cpu_irq_set_handler(kTestIrq, [] { teko_libc_malloc(8); });
             cpu_irq_enable(kTestIrq);
             cpu_irq_set_pending(kTestIrq);
         },
         "memmgt in ISR"},
        {"free in an interrupt handler",
         [] {
             // Even freeing null halts inside a handler, so the interrupt-context check comes
             // before the null case.
             cpu_irq_set_handler(kTestIrq, [] { teko_libc_free(nullptr); });
             cpu_irq_enable(kTestIrq);
             cpu_irq_set_pending(kTestIrq);
         },
         "memmgt in ISR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        memmgr_heap_reset();
        const auto result = run_in_thread(c.body);
        EXPECT_EQ(result.reason, sim::StopReason::kHalted);
        EXPECT_EQ(result.halt_message, c.message);
    }
}

// Runs outside a simulated thread. The host buffer keeps the chip address's remainder modulo 8, so
// alignment worked out on host pointers matches the device; the HAL allocator hands out nothing,
// and no heap tracking mode is set.
TEST(HalMemory, HeapRegionKeepsTheChipsAlignment) {
    const TekoHalMemoryRegion* region = teko_hal_memory_get_region(TekoHalMemoryRegionIdHeap);
    EXPECT_EQ(region->size_bytes, kRegionSize);
    EXPECT_EQ(region->device_address, 0x1D88Cu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(region->start) % 8, 0x1D88Cu % 8);
    EXPECT_EQ(teko_hal_memory_alloc(16), nullptr);
    EXPECT_EQ(teko_hal_memory_get_heap_track_mode(), TekoHalMemoryHeapTrackModeNone);
}

TEST(HalMemory, OnlyTheHeapRegionExists) {
    // Any region id other than the heap's halts on a check.
    const auto result = run_in_thread([] { teko_hal_memory_get_region(1); });
    EXPECT_EQ(result.reason, sim::StopReason::kHalted);
    EXPECT_EQ(result.halt_message, "teko_check failed");
}

}  // namespace
