// The µDMA controller, as far as the serial ports use it: basic transfers on a channel with a
// completion callback (run in interrupt context).
#pragma once

#include <cstdint>

enum TekoHalDmaChannel : uint8_t {
    TekoHalDmaChannelSrcUsart0 = 24,  // the UART is the source: receive
    TekoHalDmaChannelDstUsart0 = 25,  // the UART is the destination: transmit
    TekoHalDmaChannelSrcUart1 = 26,
    TekoHalDmaChannelDstUart1 = 27,
    TekoHalDmaChannelMax = 32,
};

// The controller's cycle types.
enum TekoHalDmaTransferType : uint8_t {
    TekoHalDmaTransferTypeStop = 0,
    TekoHalDmaTransferTypeSimple = 1,
    TekoHalDmaTransferTypeAuto = 2,
    TekoHalDmaTransferTypePingPong = 3,
    TekoHalDmaTransferTypeMemScatterGather = 4,
    TekoHalDmaTransferTypeMemAltScatterGather = 5,
    TekoHalDmaTransferTypePeriScatterGather = 6,
};

enum TekoHalDmaDataWidth : uint8_t {
    TekoHalDmaDataWidth8 = 0,
    TekoHalDmaDataWidth16 = 1,
    TekoHalDmaDataWidth32 = 2,
};

enum TekoHalDmaAddressIncrement : uint8_t {
    TekoHalDmaAddressIncrement8 = 0,
    TekoHalDmaAddressIncrement16 = 1,
    TekoHalDmaAddressIncrement32 = 2,
    TekoHalDmaAddressIncrementNone = 3,
};

struct TekoHalDmaTransfer {
    uint32_t src_address;
    uint32_t dst_address;
    uint32_t count;  // elements, 1..1024
    uint8_t type;
    uint8_t src_width;
    uint8_t src_increment;
    uint8_t dst_width;
    uint8_t dst_increment;
};

using TekoHalDmaCallback = void (*)(void* context);

// At early start-up: descriptor table, controller on, completion interrupt enabled.
void teko_hal_dma_init_early();
void teko_hal_dma_set_callback(uint32_t channel, TekoHalDmaCallback callback, void* context);
// Programs the channel's primary descriptor and starts the channel.
void teko_hal_dma_init_channel(uint32_t channel, const TekoHalDmaTransfer* transfer);
