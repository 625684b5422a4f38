/*
 * Runs the uDMA controller from a descriptor table in RAM whose bus address
 * teko_hal_dma_init_early writes into the controller. A caller registers a per-channel callback,
 * then programs a transfer with teko_hal_dma_init_channel. That call fills the channel's primary
 * descriptor, enables the channel and unmasks its interrupt. When the controller flags channels
 * done, teko_hal_dma_irq_udma0 calls each done channel's callback and then writes its done bit.
 */
#include "teko_hal/dma.h"

#include <cstring>

#include "hal_internal.h"
#include "teko/core/check.h"
#include "teko/core/thread.h"
#include "teko_hal/bus.h"

namespace {

struct Descriptor {
    uint32_t src_end_addr;
    uint32_t dst_end_addr;
    uint32_t control;
    uint32_t unused;
};
// The layout must match the controller's descriptor size. unused only pads the struct to that
// size.
static_assert(sizeof(Descriptor) == soc::kUdmaDescriptorBytes);

struct ChannelCallback {
    TekoHalDmaCallback callback;
    void* context;
};

// Primary descriptors come first, so channel N's primary descriptor is g_descriptors[N].
constexpr uint32_t kDescriptorCount = 2 * soc::kUdmaChannelCount;  // primary, then alternate
constexpr uint32_t kMaxCount = 1024;
constexpr uint32_t kUdmaInterruptPriority = 10;

// The table is aligned to 1024 bytes before its bus address is handed to the controller as the
// base pointer.
alignas(1024) Descriptor g_descriptors[kDescriptorCount];
ChannelCallback g_callbacks[soc::kUdmaChannelCount];

uint32_t udma(uint32_t offset) {
    return soc::kUdma0Base + offset;
}

// Returns the address of the last unit, not one past it, using width as a shift. For example,
// start 0x1000, count 16 and width 2 give 0x1000 + (15 << 2) = 0x103C. With no increment the end
// is the start.
uint32_t end_address(uint32_t start, uint32_t count, uint8_t width, uint8_t increment) {
    if (increment == TekoHalDmaAddressIncrementNone) {
        return start;
    }
    return start + ((count - 1) << width);
}

uint32_t control_word(const TekoHalDmaTransfer& t) {
    // The count is stored as count - 1, so the checked range 1..1024 becomes 0..1023. The transfer
    // type is masked to its low 3 bits.
    return (static_cast<uint32_t>(t.type & 7u) << soc::kUdmaCtrlCycleShift) |
           ((t.count - 1) << soc::kUdmaCtrlCountShift) |
           (static_cast<uint32_t>(t.src_width) << soc::kUdmaCtrlSrcSizeShift) |
           (static_cast<uint32_t>(t.src_increment) << soc::kUdmaCtrlSrcIncShift) |
           (static_cast<uint32_t>(t.dst_width) << soc::kUdmaCtrlDstSizeShift) |
           (static_cast<uint32_t>(t.dst_increment) << soc::kUdmaCtrlDstIncShift);
}

}  // namespace

// Clears only the callbacks. Descriptors and controller registers keep their contents.
void teko_hal_dma_reset_state() {
    for (ChannelCallback& entry : g_callbacks) {
        entry = ChannelCallback{};
    }
}

void teko_hal_dma_init_early() {
    teko_hal_bus_enable(TekoHalBusUDMA_HCLK);
    // Zeroing leaves every unprogrammed descriptor, including all alternate ones, with a zero
    // control word.
    std::memset(g_descriptors, 0, sizeof g_descriptors);
    teko_hal_mmio_write32(udma(soc::kUdmaCtrlBasePtr),
                          teko_hal_mmio_bus_address(g_descriptors, sizeof g_descriptors));
    teko_hal_mmio_write32(udma(soc::kUdmaConfig), 1);
    teko_hal_mmio_write32(udma(soc::kUdmaChipControl), 1);
    nvic::set_priority(soc::kIrqUdma0, kUdmaInterruptPriority);
    nvic::enable(soc::kIrqUdma0);
}

void teko_hal_dma_set_callback(uint32_t channel, TekoHalDmaCallback callback, void* context) {
    teko_check(channel < TekoHalDmaChannelMax);
    g_callbacks[channel] = ChannelCallback{callback, context};
}

void teko_hal_dma_init_channel(uint32_t channel, const TekoHalDmaTransfer* transfer) {
    teko_check(channel < TekoHalDmaChannelMax);
    teko_check(transfer != nullptr);
    teko_check(transfer->count >= 1 && transfer->count <= kMaxCount);
    const uint32_t mask = 1u << channel;
    // The request-select, interrupt-mask and clock-gate registers are shared by all channels, and
    // the serial ports' transmit and receive threads program their channels concurrently.
    TekoCriticalSection critical;
    // The channel is disabled and switched to its primary descriptor before that descriptor is
    // rewritten. Its interrupt is unmasked only after the channel is enabled.
    teko_hal_mmio_write32(udma(soc::kUdmaChnlEnableClr), mask);
    teko_hal_mmio_write32(udma(soc::kUdmaPriAltClr), mask);
    teko_hal_mmio_set_bits32(udma(soc::kUdmaPeriphRequestSelect), mask);
    Descriptor& descriptor = g_descriptors[channel];
    descriptor.control = control_word(*transfer);
    descriptor.src_end_addr = end_address(transfer->src_address, transfer->count,
                                          transfer->src_width, transfer->src_increment);
    descriptor.dst_end_addr = end_address(transfer->dst_address, transfer->count,
                                          transfer->dst_width, transfer->dst_increment);
    teko_hal_mmio_set_bits32(udma(soc::kUdmaClockGate), soc::kUdmaClockGateEnable);
    teko_hal_mmio_write32(udma(soc::kUdmaChnlEnableSet), mask);
    teko_hal_mmio_clear_bits32(udma(soc::kUdmaIntrMask), mask);
}

TEKO_HAL_RAM_CODE void teko_hal_dma_irq_udma0() {
    const uint32_t done = teko_hal_mmio_read32(udma(soc::kUdmaDoneStatus));
    for (uint32_t channel = 0; channel < soc::kUdmaChannelCount; ++channel) {
        const uint32_t mask = 1u << channel;
        if (!(done & mask)) {
            continue;
        }
        // The callback runs before the done bit is written. Channels whose callback is null still
        // have their done bit written.
        const ChannelCallback entry = g_callbacks[channel];
        if (entry.callback != nullptr) {
            entry.callback(entry.context);
        }
        teko_hal_mmio_write32(udma(soc::kUdmaDoneStatus), mask);
    }
}

TEKO_HAL_RAM_CODE void teko_hal_dma_irq_unexpected() {
    teko_crash("Unexpected DMA interrupt");
}
