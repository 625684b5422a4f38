#include "teko_hal/dma.h"

#include <gtest/gtest.h>

#include <array>

#include "hal_internal.h"
#include "hal_test_support.h"
#include "kernel/cpu.h"
#include "teko/core/semaphore.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/mmio.h"
#include "teko_hal/soc.h"

namespace {

using teko::testing::run_in_thread;

constexpr uint32_t kWakeIrq = 126;
constexpr uint32_t kLowChannel = 3;   // no peripheral drives these request lines
constexpr uint32_t kHighChannel = 4;  // so the channels stay armed

TekoSemaphore* g_wake = nullptr;

void release_wake() {
    teko_semaphore_release(g_wake);
}

uint32_t udma_register(uint32_t offset) {
    return teko_hal_mmio_read32(soc::kUdma0Base + offset);
}

TekoHalDmaTransfer memory_transfer(std::array<uint8_t, 16>& buffer) {
    const uint32_t address = teko_hal_mmio_bus_address(buffer.data(), buffer.size());
    return {address,
            address,
            static_cast<uint32_t>(buffer.size()),
            TekoHalDmaTransferTypeSimple,
            TekoHalDmaDataWidth8,
            TekoHalDmaAddressIncrement8,
            TekoHalDmaDataWidth8,
            TekoHalDmaAddressIncrement8};
}

bool channel_programmed(uint32_t channel) {
    const uint32_t bit = 1u << channel;
    return hal_test::chip().udma().channel_enabled(channel) &&
           (udma_register(soc::kUdmaPeriphRequestSelect) & bit) != 0 &&
           (udma_register(soc::kUdmaIntrMask) & bit) == 0;
}

struct Preempter {
    TekoHalDmaTransfer transfer{};
    bool saw_low_channel_programmed = false;
};

int32_t preempt(void* context) {
    auto* preempter = static_cast<Preempter*>(context);
    teko_semaphore_acquire(g_wake, TekoWaitForever);
    preempter->saw_low_channel_programmed = channel_programmed(kLowChannel);
    teko_hal_dma_init_channel(kHighChannel, &preempter->transfer);
    return 0;
}

// The channel registers are shared by every channel and both serial threads program them: an
// interrupt that wakes a higher-priority thread during one channel's set-up must not let that
// thread in before the set-up is complete, or the two read-modify-writes undo each other.
TEST(HalDma, SetUpIsNotInterleavedWithAnotherThreads) {
    std::array<uint8_t, 16> low_buffer{}, high_buffer{};
    Preempter preempter;
    bool both_programmed = false;
    const auto run = run_in_thread([&] {
        preempter.transfer = memory_transfer(high_buffer);
        g_wake = teko_semaphore_alloc(1, 0);
        TekoThread* thread = teko_thread_alloc_ex("Preempter", 2048, preempt, &preempter);
        teko_thread_set_priority(thread, TekoThreadPriorityHighest);
        teko_thread_start(thread);
        cpu_irq_set_handler(kWakeIrq, release_wake);
        cpu_irq_set_priority(kWakeIrq, 0x30);
        cpu_irq_enable(kWakeIrq);
        const TekoHalDmaTransfer low = memory_transfer(low_buffer);
        teko_hal_dma_init_channel(kLowChannel, &low);
        // Register reads are what lets time pass here: the interrupt comes due at the first read
        // of the next set-up.
        sim::Simulation::current()->schedule_at(hal_test::now() + 1,
                                                [] { cpu_irq_set_pending(kWakeIrq); });
        teko_hal_dma_init_channel(kLowChannel, &low);
        teko_thread_join(thread);
        teko_thread_free(thread);
        cpu_irq_disable(kWakeIrq);
        teko_semaphore_free(g_wake);
        both_programmed = channel_programmed(kLowChannel) && channel_programmed(kHighChannel);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_TRUE(preempter.saw_low_channel_programmed);
    EXPECT_TRUE(both_programmed);
}

}  // namespace
