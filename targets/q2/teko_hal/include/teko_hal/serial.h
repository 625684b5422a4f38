// The three UARTs of the application core: clocks, pins, baud rate, FIFOs, hardware flow
// control, polled transmit and receive, and DMA transfers with completion callbacks (run in
// interrupt context). Each port has one owner (see serial_control.h).
#pragma once

#include <cstddef>
#include <cstdint>

enum TekoHalSerialId : uint8_t {
    TekoHalSerialIdUsart0 = 0,
    TekoHalSerialIdUart1 = 1,
    TekoHalSerialIdUlpuart = 2,
    TekoHalSerialIdMax = 3,  // also: no port
};

enum TekoHalSerialDirection : uint8_t {
    TekoHalSerialDirectionNone = 0,
    TekoHalSerialDirectionTx = 1,
    TekoHalSerialDirectionRx = 2,
    TekoHalSerialDirectionTxRx = 3,
};

enum TekoHalSerialPin : uint8_t {
    TekoHalSerialPinTx = 0,
    TekoHalSerialPinRx = 1,
    TekoHalSerialPinRts = 2,
    TekoHalSerialPinCts = 3,
    TekoHalSerialPinMax = 4,
};

enum TekoHalSerialHwFlowControl : uint8_t {
    TekoHalSerialHwFlowControlNone = 0,
    TekoHalSerialHwFlowControlRtsCts = 1,
};

enum TekoHalSerialRxEvent : uint8_t {
    TekoHalSerialRxEventData = 1,
    TekoHalSerialRxEventIdle = 2,
    TekoHalSerialRxEventBreak = 4,
    TekoHalSerialRxEventFrameError = 8,
    TekoHalSerialRxEventNoiseError = 16,
    TekoHalSerialRxEventOverrunError = 32,
};

enum TekoHalSerialTxEvent : uint8_t {
    TekoHalSerialTxEventComplete = 1,
};

struct TekoHalSerialHandle {
    TekoHalSerialId id;
    bool in_use;
};

using TekoHalSerialRxCallback = void (*)(TekoHalSerialHandle* handle, TekoHalSerialRxEvent event,
                                         void* context);
using TekoHalSerialTxCallback = void (*)(TekoHalSerialHandle* handle, TekoHalSerialTxEvent event,
                                         void* context);

inline constexpr uint32_t kTekoHalSerialMinBaudRate = 9600;
inline constexpr uint32_t kTekoHalSerialMaxBaudRate = 11250000;
inline constexpr size_t kTekoHalSerialDmaMaxSize = 1024;

void teko_hal_serial_init(TekoHalSerialHandle* handle, uint32_t baud);
void teko_hal_serial_deinit(TekoHalSerialHandle* handle);
bool teko_hal_serial_is_initialized(TekoHalSerialHandle* handle);
bool teko_hal_serial_is_baud_rate_supported(TekoHalSerialHandle* handle, uint32_t baud);
void teko_hal_serial_set_baud_rate(TekoHalSerialHandle* handle, uint32_t baud);
void teko_hal_serial_set_hw_flow_control(TekoHalSerialHandle* handle,
                                         TekoHalSerialHwFlowControl mode);
void teko_hal_serial_set_tx_callback(TekoHalSerialHandle* handle, TekoHalSerialTxCallback callback,
                                     void* context);
void teko_hal_serial_set_rx_callback(TekoHalSerialHandle* handle, TekoHalSerialRxCallback callback,
                                     void* context);

// Polled transmit; returns the number of bytes put into the transmit FIFO before the timeout
// (milliseconds, or TekoWaitForever).
size_t teko_hal_serial_tx(TekoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms);
// True when the transmit FIFO became empty before the timeout.
bool teko_hal_serial_tx_wait_complete(TekoHalSerialHandle* handle, uint32_t timeout_ms);
bool teko_hal_serial_rx_available(TekoHalSerialHandle* handle);
uint8_t teko_hal_serial_rx(TekoHalSerialHandle* handle);
void teko_hal_serial_clear(TekoHalSerialHandle* handle, TekoHalSerialDirection direction);
// The input level of one of the port's pins.
bool teko_hal_serial_get_pin_state(TekoHalSerialHandle* handle, TekoHalSerialPin pin);

void teko_hal_serial_dma_init(TekoHalSerialHandle* handle);
// Both take 1..1024 bytes and return at once; completion is reported through the callbacks. A
// completed transmit has moved every byte into the UART, the last ones may still be in its FIFO.
void teko_hal_serial_dma_tx(TekoHalSerialHandle* handle, const uint8_t* buffer, size_t size);
void teko_hal_serial_dma_rx_start(TekoHalSerialHandle* handle, uint8_t* buffer, size_t size);
