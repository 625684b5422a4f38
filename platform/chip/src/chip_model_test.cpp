// Register models on their own, driven from the test as the controller of a simulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "chip/chip.h"
#include "kernel/cpu.h"
#include "kernel/kernel.h"
#include "kernel/sim.h"
#include "teko_hal/mmio.h"
#include "teko_hal/soc.h"

namespace {

// Each test gets a fresh Simulation and Chip. simulation_ is declared first, so it is built before
// the chip and destroyed after it, and the old chip is gone before the next test's chip is built.
class ChipModel : public ::testing::Test {
  protected:
    // An idle processor: time jumps from one model event to the next.
    ChipModel() {
        simulation_.boot([] { kernel_scheduler_start(); });
    }

    sim::Simulation simulation_;
    chip::Chip chip_{simulation_};
};

TEST_F(ChipModel, BusAddressesKeepBuffersContiguous) {
    chip::Bus& bus = chip_.bus();
    std::vector<uint8_t> memory(3 * 4096);
    // Starts 8 bytes before a page boundary, so the 64 bytes span two pages and the window must
    // cover both.
    uint8_t* across_pages = memory.data() + 4096 - 8;
    const uint32_t address = bus.bus_address(across_pages, 64);
    EXPECT_GE(address, chip::Bus::kMemoryWindowBase);
    EXPECT_EQ(address & 0xFFF, reinterpret_cast<uintptr_t>(across_pages) & 0xFFF);
    EXPECT_EQ(bus.memory(address, 64), across_pages);
    EXPECT_EQ(bus.memory(address + 63, 1), across_pages + 63);
    // A range inside an existing window reuses it.
    EXPECT_EQ(bus.bus_address(across_pages + 16, 16), address + 16);
    // A bus write inside the window lands in the host buffer.
    bus.write(address + 10, 0xA5, 1);
    EXPECT_EQ(across_pages[10], 0xA5);
    // An address that no window covers gives no host memory.
    EXPECT_EQ(bus.memory(0x40000000, 4), nullptr);
}

// Registers that answer with a fixed tag, to see which block an access reached.
class TagDevice : public chip::WordDevice {
  public:
    // Every word reads as the tag, and writes are dropped.
    explicit TagDevice(uint32_t tag) : tag_(tag) {}

  protected:
    uint32_t read32(uint32_t /*offset*/) override { return tag_; }
    void write32(uint32_t /*offset*/, uint32_t /*value*/) override {}

  private:
    uint32_t tag_;
};

TEST(Bus, RunsOfAccessesReachTheBlockTheAddressMapSays) {
    chip::Bus bus;
    TagDevice outer(1), inner(2), next(3), remapped(4);
    bus.map(0x1000, 0x1000, &outer);
    bus.map(0x1800, 0x100, &inner);  // the search finds the highest base below an address
    bus.map(0x2000, 0x100, &next);
    struct Access {
        uint32_t address;
        uint32_t tag;
    };
    // The order keeps switching regions to test the cache. 0x17FC hits the outer region with the
    // cache ending at 0x1800; 0x1800 must then miss and find the inner one; 0x1004 goes back to
    // the outer one.
    for (const Access& access :
         {Access{0x1000, 1}, Access{0x17FC, 1}, Access{0x1800, 2}, Access{0x1004, 1},
          Access{0x18FC, 2}, Access{0x2000, 3}, Access{0x1000, 1}, Access{0x20FC, 3}}) {
        EXPECT_EQ(bus.read(access.address, 4), access.tag) << std::hex << access.address;
    }
    // Mapping again at the same base replaces the region.
    bus.map(0x2000, 0x100, &remapped);
    EXPECT_EQ(bus.read(0x2000, 4), 4u);

    // Two buffers in turn, as a DMA moves one through a port beside its descriptor table.
    std::vector<uint8_t> pool(4 * 4096);
    uint8_t* first = pool.data();
    uint8_t* second = pool.data() + 2 * 4096;  // never in the first one's pages
    std::fill_n(first, 64, 0x11);
    std::fill_n(second, 64, 0x22);
    const uint32_t a = bus.bus_address(first, 64);
    const uint32_t b = bus.bus_address(second, 64);
    // Alternating two windows and a register reads both window cache slots and the region cache
    // each round.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(bus.read(a + 63, 1), 0x11u);
        EXPECT_EQ(bus.read(b, 1), 0x22u);
        EXPECT_EQ(bus.read(0x1800, 4), 2u);
    }
    // A range across the end of a window is not host memory, even where the next one starts.
    const uint32_t window_end = ((a + 63) | 0xFFFu) + 1;
    // Bus pages are handed out one after another, so b's window starts right where a's ends.
    EXPECT_EQ(window_end, b & ~0xFFFu);
    EXPECT_EQ(bus.memory(window_end - 4, 8), nullptr);
}

// The ULP UART has no flow-control lines, so the peer's bytes are sent whatever the receive FIFO
// holds.
TEST_F(ChipModel, UartOverrunsWithoutFlowControl) {
    chip::Uart& uart = chip_.ulp_uart();
    const uint32_t base = soc::kUlpUartBase;
    teko_hal_mmio_write32(base + soc::kUartLcr, soc::kUartLcrDlab);
    teko_hal_mmio_write32(base + soc::kUartRbrThrDll, 0);
    teko_hal_mmio_write32(base + soc::kUartIerDlh, 0);
    teko_hal_mmio_write32(base + soc::kUartDlf, 0);
    teko_hal_mmio_write32(base + soc::kUartRbrThrDll, 1);  // divisor 64: 11.25 Mbaud
    teko_hal_mmio_write32(base + soc::kUartLcr, soc::kUartLcr8N1);
    teko_hal_mmio_write32(base + soc::kUartIirFcr, soc::kUartFcrFifoEnable);
    teko_hal_mmio_write32(base + soc::kUartMcr, soc::kUartMcrRts);
    std::vector<uint8_t> bytes(20, 0x55);
    // 20 bytes into a 16-byte FIFO: 16 are kept and 4 are counted as overruns.
    uart.peer_send(bytes);
    simulation_.run_for(100'000);
    EXPECT_EQ(uart.rx_fifo_level(), 16u);
    EXPECT_EQ(uart.overruns(), 4u);
    EXPECT_TRUE(teko_hal_mmio_read32(base + soc::kUartLsr) & soc::kUartLsrOverrun);
    // The overrun bit clears once LSR has been read.
    EXPECT_FALSE(teko_hal_mmio_read32(base + soc::kUartLsr) & soc::kUartLsrOverrun);
}

TEST_F(ChipModel, UartAutoFlowHoldsThePeerAtTheTriggerLevel) {
    chip::Uart& uart = chip_.usart0();
    const uint32_t base = soc::kUsart0Base;
    teko_hal_mmio_write32(base + soc::kUartLcr, soc::kUartLcrDlab);
    teko_hal_mmio_write32(base + soc::kUartRbrThrDll, 1);
    teko_hal_mmio_write32(base + soc::kUartLcr, soc::kUartLcr8N1);
    // FIFOs on with the receive trigger at 4 bytes.
    teko_hal_mmio_write32(base + soc::kUartIirFcr,
                          soc::kUartFcrFifoEnable | (1u << soc::kUartFcrRxTriggerShift));
    teko_hal_mmio_write32(base + soc::kUartMcr, soc::kUartMcrRts | soc::kUartMcrAutoFlow);
    // RTS is asserted because MCR sets it and the receive FIFO is below the trigger level.
    EXPECT_TRUE(uart.rts_asserted());
    uart.peer_send(std::vector<uint8_t>(10, 1));
    simulation_.run_for(100'000);
    // Auto flow drops RTS at the trigger level, so the peer is held after 4 bytes.
    EXPECT_EQ(uart.rx_fifo_level(), 4u);
    EXPECT_FALSE(uart.rts_asserted());
    // Reading one byte makes room. RTS rises, one more byte arrives and the FIFO is back at 4. Of
    // the 10 bytes, 5 have been delivered and 5 are still pending.
    teko_hal_mmio_read32(base + soc::kUartRbrThrDll);
    simulation_.run_for(100'000);
    EXPECT_EQ(uart.rx_fifo_level(), 4u);
    EXPECT_EQ(uart.peer_pending(), 5u);
    EXPECT_EQ(uart.overruns(), 0u);
}

TEST_F(ChipModel, PinInterruptStatusLatchesAndPendsOnUnmask) {
    const uint32_t slot_ctrl = soc::kHpGpioBase + soc::gpio_intr_ctrl(2);
    const uint32_t slot_status = soc::kHpGpioBase + soc::gpio_intr_status(2);
    // Pin 50 is port 3, pin 2: falling edges, masked.
    teko_hal_mmio_write32(slot_ctrl, (2u << soc::kGpioIntrPinShift) |
                                         (3u << soc::kGpioIntrPortShift) |
                                         soc::kGpioIntrFallEnable | soc::kGpioIntrMask);
    // A rising edge on HP 50 is not enabled for this slot, so nothing latches.
    chip_.board().set_switch(chip::SwitchPosition::kStatus);  // HP 50 rises
    EXPECT_EQ(teko_hal_mmio_read32(slot_status), 0u);
    chip_.board().set_switch(chip::SwitchPosition::kVorn);  // HP 50 falls
    // The falling edge latches status even while the slot is masked.
    EXPECT_EQ(teko_hal_mmio_read32(slot_status),
              soc::kGpioIntrStatusInterrupt | soc::kGpioIntrStatusFall);
    EXPECT_FALSE(cpu_irq_pending(soc::kIrqGpioPin0 + 2));
    teko_hal_mmio_write32(slot_ctrl, (2u << soc::kGpioIntrPinShift) |
                                         (3u << soc::kGpioIntrPortShift) |
                                         soc::kGpioIntrFallEnable);
    // Unmasking pends the interrupt at once from the latched status, with no new edge.
    EXPECT_TRUE(cpu_irq_pending(soc::kIrqGpioPin0 + 2));
    // Status bits are cleared by writing ones to them.
    teko_hal_mmio_write32(slot_status, soc::kGpioIntrStatusAll);
    EXPECT_EQ(teko_hal_mmio_read32(slot_status), 0u);
}

TEST_F(ChipModel, UulpInterruptStatusBitIsPinPlusOne) {
    teko_hal_mmio_write32(soc::kUulpIntrBase + soc::uulp_intr_ctrl(3),
                          soc::kUulpIntrEnable | soc::kUulpIntrFallEnable);
    // Pressing Back makes UULP 3 fall, which sets status bit 4 (pin plus one).
    chip_.board().press(chip::Button::kBack);  // UULP 3
    EXPECT_EQ(teko_hal_mmio_read32(soc::kUulpIntrBase + soc::kUulpIntrStatus), 1u << 4);
    EXPECT_TRUE(cpu_irq_pending(soc::kIrqUulpGpio));
}

TEST_F(ChipModel, QeiCountsDetentsBothWays) {
    chip::Qei& qei = chip_.qei();
    teko_hal_mmio_write32(soc::kQeiBase + soc::kQeiCntlrInitReg, soc::kQeiEncodingModeX2);
    teko_hal_mmio_write32(soc::kQeiBase + soc::kQeiPositionMatchReg, 1);
    // Three detents are six edges spread over 3 ms; X2 decoding counts them as 3, passing the
    // match value of 1 on the way.
    chip_.board().turn_knob(3, 1'000'000);
    simulation_.run_for(5'000'000);
    EXPECT_EQ(qei.position(), 3);
    EXPECT_EQ(qei.status(), soc::kQeiIntrPositionMatch);
    teko_hal_mmio_write32(soc::kQeiBase + soc::kQeiIntrAckReg, soc::kQeiIntrAll);
    // Five detents back go from 3 to -2, and crossing zero raises the counter-reset interrupt.
    chip_.board().turn_knob(-5, 1'000'000);
    simulation_.run_for(10'000'000);
    EXPECT_EQ(qei.position(), -2);
    EXPECT_EQ(qei.status() & soc::kQeiIntrPositionCntReset, soc::kQeiIntrPositionCntReset);
}

TEST_F(ChipModel, QeiVelocityWindowsReportRest) {
    chip::Qei& qei = chip_.qei();
    teko_hal_mmio_write32(soc::kQeiBase + soc::kQeiClkFreqReg, 0x1FF);
    teko_hal_mmio_write32(soc::kQeiBase + soc::kQeiDeltaTimeReg, 10000);
    teko_hal_mmio_write32(soc::kQeiBase + soc::kQeiVelocityReg, 1);
    // These register values give a window just over 28 ms, so running for 30 ms ends one window.
    EXPECT_EQ(qei.velocity_window(), 28'444'444u);
    teko_hal_mmio_write32(soc::kQeiBase + soc::kQeiCtrlRegSet, soc::kQeiStartVelocityCntr);
    simulation_.run_for(30'000'000);
    // The knob never moved, so the finished window reports its movement as below the threshold.
    EXPECT_EQ(qei.status(), soc::kQeiIntrVelocityComputationOver | soc::kQeiIntrVelocityLess);
    // Clearing the start bit cancels the pending window event.
    teko_hal_mmio_write32(soc::kQeiBase + soc::kQeiCtrlRegReset, soc::kQeiStartVelocityCntr);
    EXPECT_FALSE(qei.velocity_counter_running());
}

TEST_F(ChipModel, UdmaMovesAFrameIntoTheUartAndRaisesDone) {
    alignas(1024) static std::array<uint32_t, 256> descriptors{};
    static std::array<uint8_t, 32> frame{};
    for (size_t i = 0; i < frame.size(); ++i) {
        frame[i] = static_cast<uint8_t>(i);
    }
    chip::Bus& bus = chip_.bus();
    const uint32_t udma = soc::kUdma0Base;
    teko_hal_mmio_write32(udma + soc::kUdmaCtrlBasePtr,
                          bus.bus_address(descriptors.data(), sizeof descriptors));
    teko_hal_mmio_write32(udma + soc::kUdmaConfig, 1);
    teko_hal_mmio_write32(udma + soc::kUdmaClockGate, soc::kUdmaClockGateEnable);
    teko_hal_mmio_write32(udma + soc::kUdmaIntrMask, 0);
    const unsigned channel = 25;  // USART0 transmit
    const uint32_t src = bus.bus_address(frame.data(), frame.size());
    // Word 0 is the address of the source's last byte and word 1 the destination register. In the
    // control word the count field holds 31 for 32 elements, and the destination increment field
    // holds 3.
    descriptors[channel * 4 + 0] = src + frame.size() - 1;
    descriptors[channel * 4 + 1] = soc::kUsart0Base;
    descriptors[channel * 4 + 2] =
        1u | (31u << soc::kUdmaCtrlCountShift) | (3u << soc::kUdmaCtrlDstIncShift);
    teko_hal_mmio_write32(soc::kUsart0Base + soc::kUartLcr, soc::kUartLcrDlab);
    teko_hal_mmio_write32(soc::kUsart0Base + soc::kUartRbrThrDll, 1);
    teko_hal_mmio_write32(soc::kUsart0Base + soc::kUartLcr, soc::kUartLcr8N1);
    teko_hal_mmio_write32(soc::kUsart0Base + soc::kUartIirFcr, soc::kUartFcrFifoEnable);
    // Selects the peripheral request line for the channel, so the UART's transmit request paces
    // the transfer.
    teko_hal_mmio_write32(udma + soc::kUdmaPeriphRequestSelect, 1u << channel);
    // Enabling services the channel right away, so elements move before any simulated time passes.
    teko_hal_mmio_write32(udma + soc::kUdmaChnlEnableSet, 1u << channel);
    // The UART takes one into its shifter and 16 into its FIFO at once, then one per byte time.
    EXPECT_EQ(chip_.udma().elements_moved(), 17u);
    EXPECT_EQ(chip_.udma().done_status(), 0u);
    // Within 100 µs the UART has drawn the remaining 15 bytes. The done bit and interrupt follow,
    // since the interrupt mask was cleared above.
    simulation_.run_for(100'000);
    EXPECT_EQ(chip_.udma().elements_moved(), 32u);
    EXPECT_EQ(chip_.udma().done_status(), 1u << channel);
    EXPECT_TRUE(cpu_irq_pending(soc::kIrqUdma0));
    EXPECT_EQ(descriptors[channel * 4 + 2] & 7u, 0u);  // written back as stopped
    EXPECT_EQ(chip_.usart0().bytes_sent(), 32u);
}

}  // namespace
