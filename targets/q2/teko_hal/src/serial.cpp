/*
 * Drives three UART ports through one set of functions keyed by the handle's id, which indexes
 * both the constant resource table and the per-port state. Init claims the state slot, then
 * enables clocks, routes pins, sets the baud rate, enables FIFOs, turns off flow control and
 * empties both FIFOs; deinit turns the clocks off and frees the slot. Bytes move by polling,
 * through the interrupt handler that turns UART interrupt identities into receive events, or by
 * DMA, whose completion callbacks carry the handle.
 */
#include "teko_hal/serial.h"

#include "hal_internal.h"
#include "nwp/mcu.h"
#include "teko/core/check.h"
#include "teko/core/common.h"
#include "teko/core/thread.h"
#include "teko_hal/bus.h"
#include "teko_hal/dma.h"
#include "teko_hal/resources.h"
#include "toolbox/precise_timer.h"

namespace {

// Mutable state of one port, indexed by serial id. The callbacks and contexts are set under a
// critical section and read from interrupt handlers.
struct TekoHalSerial {
    TekoHalSerialHandle* handle;  // non-null exactly while the port is initialised
    TekoHalSerialRxCallback rx_callback;
    TekoHalSerialTxCallback tx_callback;
    void* rx_callback_context;
    void* tx_callback_context;
};

// Fixed wiring of one port: register base, pins indexed by TekoHalSerialPin (null where the port
// has none), DMA channels and interrupt number.
struct TekoHalSerialResources {
    uint32_t periph;
    const GpioPin* gpio[TekoHalSerialPinMax];
    uint16_t dma_rx_channel;
    uint16_t dma_tx_channel;
    uint32_t irqn;
};

// Marks a port without DMA channels, as the ULP UART entry uses it.
constexpr uint16_t kNoDmaChannel = 0xFFFF;

const TekoHalSerialResources kResources[TekoHalSerialIdMax] = {
    {soc::kUsart0Base,
     {&gpio_usart0_tx, &gpio_usart0_rx, &gpio_usart0_rts, &gpio_usart0_cts},
     TekoHalDmaChannelSrcUsart0,
     TekoHalDmaChannelDstUsart0,
     soc::kIrqUsart0},
    {soc::kUart1Base,
     {&gpio_uart1_tx, &gpio_uart1_rx, nullptr, nullptr},
     TekoHalDmaChannelSrcUart1,
     TekoHalDmaChannelDstUart1,
     soc::kIrqUart1},
    {soc::kUlpUartBase,
     {&gpio_ulp_uart_tx, &gpio_ulp_uart_rx, nullptr, nullptr},
     kNoDmaChannel,
     kNoDmaChannel,
     soc::kIrqUlpUart},
};

TekoHalSerial g_serial[TekoHalSerialIdMax];

constexpr uint32_t kUsart0ClockSelect = 1;
constexpr uint32_t kUart1ClockSelect = 1;
constexpr uint32_t kUlpUartClockSelect = 6;

// A spin-wait deadline of `timeout_ms`; TekoWaitForever sets none.
class Deadline {
  public:
    // TekoWaitForever turns the timer off. Any other limit must be below 4,294,967 ms, so
    // timeout_ms * 1000 fits in 32 bits: 4,294,966 * 1000 = 4,294,966,000.
    explicit Deadline(uint32_t timeout_ms) : forever_(timeout_ms == TekoWaitForever) {
        if (!forever_) {
            teko_check(timeout_ms < 0xFFFFFFFFu / 1000);
            timer_ = precise_timer_create(timeout_ms * 1000);
        }
    }

    bool expired() const { return !forever_ && precise_timer_is_expired(timer_); }

    // True when `condition` held before the deadline.
    bool wait_for(PreciseTimerCondition condition, void* context) const {
        if (!forever_) {
            return precise_timer_wait_for(timer_, condition, context);
        }
        // With no deadline, the wait spins until condition holds and cannot fail.
        while (!condition(context)) {
        }
        return true;
    }

  private:
    bool forever_;
    PreciseTimer timer_{};
};

// A null handle fails the check and an id past the table crashes, so every id used below indexes
// kResources and g_serial in range.
TekoHalSerialId checked_id(const TekoHalSerialHandle* handle) {
    teko_check(handle != nullptr);
    if (handle->id >= TekoHalSerialIdMax) {
        teko_crash("Invalid serial id");
    }
    return handle->id;
}

uint32_t reg(TekoHalSerialId id, uint32_t offset) {
    return kResources[id].periph + offset;
}

bool usr_bit(TekoHalSerialId id, uint32_t bit) {
    return (teko_hal_mmio_read32(reg(id, soc::kUartUsr)) & bit) != 0;
}

// Writes the 4-bit clock select field and spins until the switch status shows switch_done. Only
// then does it zero the 4-bit divider field.
void select_uart_clock(uint32_t select_shift, uint32_t divider_shift, uint32_t select,
                       uint32_t switch_done) {
    const uint32_t config = soc::kM4ClkBase + soc::kM4ClkUartConfig;
    teko_hal_mmio_modify32(config, 0xFu << select_shift, select << select_shift);
    while (!(teko_hal_mmio_read32(soc::kM4ClkBase + soc::kM4ClkSwitchStatus) & switch_done)) {
    }
    teko_hal_mmio_modify32(config, 0xFu << divider_shift, 0);
}

// Each port turns on its bus clocks and then its clock source; Usart0 uses the USART1 bus entries
// and Uart1 the USART2 ones. The ULP UART also enables the ULP subsystem clock, writes its select
// into the ULP clock config and clears its 6-bit divider field.
void enable_clocks(TekoHalSerialId id) {
    switch (id) {
        case TekoHalSerialIdUsart0:
            teko_hal_bus_enable(TekoHalBusUSART1_PCLK);
            teko_hal_bus_enable(TekoHalBusUSART1_SCLK);
            select_uart_clock(soc::kUsart0ClkSelShift, soc::kUsart0ClkDivShift, kUsart0ClockSelect,
                              soc::kUsart0ClkSwitchDone);
            break;
        case TekoHalSerialIdUart1:
            teko_hal_bus_enable(TekoHalBusUSART2_PCLK);
            teko_hal_bus_enable(TekoHalBusUSART2_SCLK);
            select_uart_clock(soc::kUart1ClkSelShift, soc::kUart1ClkDivShift, kUart1ClockSelect,
                              soc::kUart1ClkSwitchDone);
            break;
        case TekoHalSerialIdUlpuart:
        default:
            teko_hal_bus_enable(TekoHalBusUlpPCLK_UART);
            teko_hal_bus_enable(TekoHalBusUlpSCLK_UART);
            teko_hal_bus_enable(TekoHalBusULPSS_CLK);
            teko_hal_mmio_modify32(soc::kUlpClkBase + soc::kUlpClkUartConfig, 0xF,
                                   kUlpUartClockSelect);
            teko_hal_mmio_modify32(soc::kM4ClkBase + soc::kM4ClkUartConfig,
                                   0x3Fu << soc::kUlpUartClkDivShift, 0);
            break;
    }
}

// Turns off the clocks enable_clocks turned on. teko_hal_bus_disable checks that a bus is on, so
// disabling a port whose clocks are already off fails that check.
void disable_clocks(TekoHalSerialId id) {
    switch (id) {
        case TekoHalSerialIdUsart0:
            teko_hal_bus_disable(TekoHalBusUSART1_PCLK);
            teko_hal_bus_disable(TekoHalBusUSART1_SCLK);
            break;
        case TekoHalSerialIdUart1:
            teko_hal_bus_disable(TekoHalBusUSART2_PCLK);
            teko_hal_bus_disable(TekoHalBusUSART2_SCLK);
            break;
        case TekoHalSerialIdUlpuart:
        default:
            teko_hal_bus_disable(TekoHalBusULPSS_CLK);
            teko_hal_bus_disable(TekoHalBusUlpSCLK_UART);
            teko_hal_bus_disable(TekoHalBusUlpPCLK_UART);
            break;
    }
}

void init_rx_tx_pins(const GpioPin* rx, const GpioPin* tx, GpioAltFn alt_fn) {
    teko_hal_gpio_init_ex(rx, GpioModeInput, GpioPullUp, GpioSpeedHigh, alt_fn);
    teko_hal_gpio_init_ex(tx, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh, alt_fn);
}

// Besides its own RX and TX pins, Uart1 sets up gpio_i_uart1_rx and gpio_i_uart1_tx, and the ULP
// UART enables two ULP pins on the HP side.
void init_pins(TekoHalSerialId id) {
    const TekoHalSerialResources& r = kResources[id];
    switch (id) {
        case TekoHalSerialIdUsart0:
            init_rx_tx_pins(r.gpio[TekoHalSerialPinRx], r.gpio[TekoHalSerialPinTx],
                            GpioAltFnUsart0);
            break;
        case TekoHalSerialIdUart1:
            init_rx_tx_pins(r.gpio[TekoHalSerialPinRx], r.gpio[TekoHalSerialPinTx],
                            GpioAltFnSocOnUlp);
            teko_hal_gpio_init_ex(&gpio_i_uart1_rx, GpioModeInput, GpioPullNo, GpioSpeedHigh,
                                  GpioAltFnSocOnUlp);
            teko_hal_gpio_init_ex(&gpio_i_uart1_tx, GpioModeOutputPushPull, GpioPullNo,
                                  GpioSpeedHigh, GpioAltFnUlpOnSoc);
            break;
        case TekoHalSerialIdUlpuart:
        default:
            init_rx_tx_pins(r.gpio[TekoHalSerialPinRx], r.gpio[TekoHalSerialPinTx],
                            GpioAltFnUlpOnSoc);
            teko_hal_gpio_enable_ulp_on_hp(&gpio_ulp_2, GpioAltFnUlpUartQei);
            teko_hal_gpio_enable_ulp_on_hp(&gpio_ulp_i_3, GpioAltFnUlpUartQei);
            break;
    }
}

// FCR and IIR share one offset: the write goes to FCR and the reads come from IIR. The loop spins
// until every bit of kUartIirFifosEnabled shows.
void enable_fifos(TekoHalSerialId id) {
    teko_hal_mmio_write32(reg(id, soc::kUartIirFcr),
                          soc::kUartFcrFifoEnable | soc::kUartFcrDmaMode);
    while ((teko_hal_mmio_read32(reg(id, soc::kUartIirFcr)) & soc::kUartIirFifosEnabled) !=
           soc::kUartIirFifosEnabled) {
    }
}

// The DMA context is the handle registered by teko_hal_serial_dma_init, and its id is checked
// again before it indexes g_serial.
TekoHalSerial& state_of_context(void* context) {
    teko_check(context != nullptr);
    return g_serial[checked_id(static_cast<TekoHalSerialHandle*>(context))];
}

void dma_tx_irq_callback(void* context) {
    TekoHalSerial& port = state_of_context(context);
    if (port.tx_callback != nullptr) {
        port.tx_callback(static_cast<TekoHalSerialHandle*>(context), TekoHalSerialTxEventComplete,
                         port.tx_callback_context);
    }
}

void dma_rx_irq_callback(void* context) {
    TekoHalSerial& port = state_of_context(context);
    if (port.rx_callback != nullptr) {
        port.rx_callback(static_cast<TekoHalSerialHandle*>(context), TekoHalSerialRxEventData,
                         port.rx_callback_context);
    }
}

// The size must be between 1 and kTekoHalSerialDmaMaxSize, checked before it is cast to the 32-bit
// transfer count.
void check_dma_buffer(const void* buffer, size_t size) {
    teko_check(buffer != nullptr);
    teko_check(size >= 1 && size <= kTekoHalSerialDmaMaxSize);
}

// Maps the overrun, framing and break bits to receive event bits, OR-ed together. An LSR with none
// of them set gives 0.
uint32_t line_status_events(uint32_t lsr) {
    uint32_t events = 0;
    if (lsr & soc::kUartLsrOverrun) {
        events |= TekoHalSerialRxEventOverrunError;
    }
    if (lsr & soc::kUartLsrFrameError) {
        events |= TekoHalSerialRxEventFrameError;
    }
    if (lsr & soc::kUartLsrBreak) {
        events |= TekoHalSerialRxEventBreak;
    }
    return events;
}

// Handles interrupt identities until IIR reports none, so one entry drains every pending cause.
// Received data, character timeout and line status become data, idle and error events; any other
// identity crashes. Events reach the receive callback only while a callback is set and the port is
// initialised.
TEKO_HAL_RAM_CODE void port_irq(TekoHalSerialId id) {
    TekoHalSerial& port = g_serial[id];
    for (;;) {
        const uint32_t identity = teko_hal_mmio_read32(reg(id, soc::kUartIirFcr)) & 0xF;
        uint32_t events = 0;
        switch (identity) {
            case soc::kUartIirNone:
                return;
            case soc::kUartIirRxData:
                events = TekoHalSerialRxEventData;
                break;
            case soc::kUartIirCharTimeout:
                events = TekoHalSerialRxEventIdle;
                break;
            case soc::kUartIirLineStatus:
                events = line_status_events(teko_hal_mmio_read32(reg(id, soc::kUartLsr)));
                break;
            default:
                teko_crash("Unexpected UART interrupt");
        }
        if (port.rx_callback != nullptr && port.handle != nullptr) {
            port.rx_callback(port.handle, static_cast<TekoHalSerialRxEvent>(events),
                             port.rx_callback_context);
        }
    }
}

}  // namespace

void teko_hal_serial_irq_usart0() {
    port_irq(TekoHalSerialIdUsart0);
}
void teko_hal_serial_irq_uart1() {
    port_irq(TekoHalSerialIdUart1);
}
void teko_hal_serial_irq_ulpuart() {
    port_irq(TekoHalSerialIdUlpuart);
}

void teko_hal_serial_reset_state() {
    for (TekoHalSerial& port : g_serial) {
        port = TekoHalSerial{};
    }
}

void teko_hal_serial_init(TekoHalSerialHandle* handle, uint32_t baud) {
    const TekoHalSerialId id = checked_id(handle);
    // A port that is already initialised fails this check. The slot is claimed before any hardware
    // setup.
    teko_check(g_serial[id].handle == nullptr);
    g_serial[id].handle = handle;
    enable_clocks(id);
    init_pins(id);
    teko_hal_serial_set_baud_rate(handle, baud);
    enable_fifos(id);
    teko_hal_serial_set_hw_flow_control(handle, TekoHalSerialHwFlowControlNone);
    // Both FIFOs are emptied last, after the baud and FIFO setup, so the port starts with no stale
    // bytes.
    teko_hal_serial_clear(handle, TekoHalSerialDirectionTx);
    teko_hal_serial_clear(handle, TekoHalSerialDirectionRx);
}

void teko_hal_serial_deinit(TekoHalSerialHandle* handle) {
    const TekoHalSerialId id = checked_id(handle);
    // Writes 0 to the SFE register before the clocks go off. The slot is freed last, so
    // teko_hal_serial_is_initialized stays true until the port is down.
    teko_hal_mmio_write32(reg(id, soc::kUartSfe), 0);
    disable_clocks(id);
    g_serial[id].handle = nullptr;
}

bool teko_hal_serial_is_initialized(TekoHalSerialHandle* handle) {
    return g_serial[checked_id(handle)].handle != nullptr;
}

bool teko_hal_serial_is_baud_rate_supported(TekoHalSerialHandle* handle, uint32_t baud) {
    // The handle is checked even though the range does not depend on it, so a bad handle crashes
    // here too.
    checked_id(handle);
    return baud >= kTekoHalSerialMinBaudRate && baud <= kTekoHalSerialMaxBaudRate;
}

// The divisor is in 1/64 of the 16x sampling clock: 6 fractional bits in DLF, 16 integer bits in
// DLL and DLH.
void teko_hal_serial_set_baud_rate(TekoHalSerialHandle* handle, uint32_t baud) {
    const TekoHalSerialId id = checked_id(handle);
    teko_check(teko_hal_serial_is_baud_rate_supported(handle, baud));
    // Example at 180 MHz and 230,400 baud: 720,000,000 / 230,400 = 3125, giving DLL 48 (3125 >>
    // 6), DLH 0 and DLF 53 (3125 & 0x3F). That is 48 + 53/64 ≈ 48.83 = 180 MHz / (16 * 230,400).
    // The product is formed in 64 bits so it cannot wrap.
    const uint32_t divisor =
        static_cast<uint32_t>(static_cast<uint64_t>(SystemCoreClock) * 4 / baud);
    // DLAB switches the shared offsets to the divisor latches for the next three writes, and
    // writing the 8N1 line control afterwards clears it again.
    teko_hal_mmio_write32(reg(id, soc::kUartLcr), soc::kUartLcrDlab);
    teko_hal_mmio_write32(reg(id, soc::kUartRbrThrDll), (divisor >> 6) & 0xFF);
    teko_hal_mmio_write32(reg(id, soc::kUartIerDlh), divisor >> 14);
    teko_hal_mmio_write32(reg(id, soc::kUartDlf), divisor & 0x3F);
    teko_hal_mmio_write32(reg(id, soc::kUartLcr), soc::kUartLcr8N1);
}

void teko_hal_serial_set_hw_flow_control(TekoHalSerialHandle* handle,
                                         TekoHalSerialHwFlowControl mode) {
    const TekoHalSerialId id = checked_id(handle);
    const TekoHalSerialResources& r = kResources[id];
    // Only Usart0 has RTS and CTS pins in kResources, so only it has pins to switch; other ports
    // get just the MCR write. An unknown mode crashes.
    switch (mode) {
        case TekoHalSerialHwFlowControlNone:
            teko_hal_mmio_write32(reg(id, soc::kUartMcr), 0);
            if (id == TekoHalSerialIdUsart0) {
                teko_hal_gpio_init_simple(r.gpio[TekoHalSerialPinCts], GpioModeInput);
                teko_hal_gpio_init_simple(r.gpio[TekoHalSerialPinRts], GpioModeInput);
            }
            break;
        case TekoHalSerialHwFlowControlRtsCts:
            teko_hal_mmio_write32(reg(id, soc::kUartMcr), soc::kUartMcrAutoFlow | soc::kUartMcrRts);
            if (id == TekoHalSerialIdUsart0) {
                teko_hal_gpio_init_ex(r.gpio[TekoHalSerialPinCts], GpioModeInput, GpioPullUp,
                                      GpioSpeedHigh, GpioAltFnUsart0);
                teko_hal_gpio_init_ex(r.gpio[TekoHalSerialPinRts], GpioModeOutputPushPull,
                                      GpioPullNo, GpioSpeedHigh, GpioAltFnUsart0);
            }
            break;
        default:
            teko_crash("Invalid TekoHalSerialHwFlowControl value");
    }
}

void teko_hal_serial_set_tx_callback(TekoHalSerialHandle* handle, TekoHalSerialTxCallback callback,
                                     void* context) {
    TekoHalSerial& port = g_serial[checked_id(handle)];
    // Callback and context change together under the critical section, so an interrupt never pairs
    // one with the other's old value.
    TekoCriticalSection critical;
    port.tx_callback = callback;
    port.tx_callback_context = context;
}

void teko_hal_serial_set_rx_callback(TekoHalSerialHandle* handle, TekoHalSerialRxCallback callback,
                                     void* context) {
    TekoHalSerial& port = g_serial[checked_id(handle)];
    TekoCriticalSection critical;
    port.rx_callback = callback;
    port.rx_callback_context = context;
}

// The deadline also bounds the wait for FIFO space, so that a peer holding CTS off cannot keep a
// bounded transmit spinning for ever.
size_t teko_hal_serial_tx(TekoHalSerialHandle* handle, const uint8_t* buffer, size_t size,
                          uint32_t timeout_ms) {
    const TekoHalSerialId id = checked_id(handle);
    teko_check(buffer != nullptr);
    teko_check(size > 0);
    const Deadline deadline(timeout_ms);
    size_t written = 0;
    while (written < size) {
        // Spins while the TX FIFO is full, and returns the count written so far once the deadline
        // passes.
        while (!usr_bit(id, soc::kUartUsrTxNotFull)) {
            if (deadline.expired()) {
                return written;
            }
        }
        // The deadline is checked again after space appears, so an expired deadline stops the
        // transmit before the next byte is written.
        if (deadline.expired()) {
            return written;
        }
        teko_hal_mmio_write32(reg(id, soc::kUartRbrThrDll), buffer[written]);
        ++written;
    }
    return written;
}

bool teko_hal_serial_tx_wait_complete(TekoHalSerialHandle* handle, uint32_t timeout_ms) {
    const TekoHalSerialId id = checked_id(handle);
    const Deadline deadline(timeout_ms);
    // The condition is a capture-free lambda, so the port id travels through the context pointer
    // as an integer. The call returns false if the TX empty bit does not show before the deadline.
    return deadline.wait_for(
        [](void* context) {
            const auto port = static_cast<TekoHalSerialId>(reinterpret_cast<uintptr_t>(context));
            return usr_bit(port, soc::kUartUsrTxEmpty);
        },
        reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
}

bool teko_hal_serial_rx_available(TekoHalSerialHandle* handle) {
    return usr_bit(checked_id(handle), soc::kUartUsrRxNotEmpty);
}

uint8_t teko_hal_serial_rx(TekoHalSerialHandle* handle) {
    return static_cast<uint8_t>(teko_hal_mmio_read32(reg(checked_id(handle), soc::kUartRbrThrDll)));
}

void teko_hal_serial_clear(TekoHalSerialHandle* handle, TekoHalSerialDirection direction) {
    const TekoHalSerialId id = checked_id(handle);
    // direction is a bit mask, so one call can reset both FIFOs. Each reset is followed by a spin
    // until that FIFO reads empty.
    if (direction & TekoHalSerialDirectionTx) {
        teko_hal_mmio_write32(reg(id, soc::kUartSrr), soc::kUartSrrTxFifoReset);
        while (!usr_bit(id, soc::kUartUsrTxEmpty)) {
        }
    }
    if (direction & TekoHalSerialDirectionRx) {
        teko_hal_mmio_write32(reg(id, soc::kUartSrr), soc::kUartSrrRxFifoReset);
        while (usr_bit(id, soc::kUartUsrRxNotEmpty)) {
        }
    }
}

bool teko_hal_serial_get_pin_state(TekoHalSerialHandle* handle, TekoHalSerialPin pin) {
    const TekoHalSerialId id = checked_id(handle);
    // Only pins present in the port's kResources entry can be read. RTS and CTS exist only for
    // Usart0, and a null entry fails the check.
    teko_check(pin <= TekoHalSerialPinCts);
    const GpioPin* gpio = kResources[id].gpio[pin];
    teko_check(gpio != nullptr);
    return teko_hal_gpio_read(gpio);
}

void teko_hal_serial_dma_init(TekoHalSerialHandle* handle) {
    const TekoHalSerialId id = checked_id(handle);
    // The critical section keeps the DMA enable and both callback registrations together. The
    // handle becomes the context that state_of_context reads back.
    TekoCriticalSection critical;
    teko_hal_mmio_write32(reg(id, soc::kUartDmasa), 1);
    teko_hal_dma_set_callback(kResources[id].dma_tx_channel, dma_tx_irq_callback, handle);
    teko_hal_dma_set_callback(kResources[id].dma_rx_channel, dma_rx_irq_callback, handle);
}

void teko_hal_serial_dma_tx(TekoHalSerialHandle* handle, const uint8_t* buffer, size_t size) {
    const TekoHalSerialId id = checked_id(handle);
    check_dma_buffer(buffer, size);
    // Moves bytes from memory to the transmit holding register: the source advances a byte at a
    // time while the destination stays fixed. Completion arrives through the callback set in
    // teko_hal_serial_dma_init.
    const TekoHalDmaTransfer transfer = {
        teko_hal_mmio_bus_address(buffer, size),
        reg(id, soc::kUartRbrThrDll),
        static_cast<uint32_t>(size),
        TekoHalDmaTransferTypeSimple,
        TekoHalDmaDataWidth8,
        TekoHalDmaAddressIncrement8,
        TekoHalDmaDataWidth8,
        TekoHalDmaAddressIncrementNone,
    };
    teko_hal_dma_init_channel(kResources[id].dma_tx_channel, &transfer);
}

void teko_hal_serial_dma_rx_start(TekoHalSerialHandle* handle, uint8_t* buffer, size_t size) {
    const TekoHalSerialId id = checked_id(handle);
    check_dma_buffer(buffer, size);
    // The reverse of the transmit transfer: bytes go from a fixed receive register into a buffer
    // that advances a byte at a time.
    const TekoHalDmaTransfer transfer = {
        reg(id, soc::kUartRbrThrDll), teko_hal_mmio_bus_address(buffer, size),
        static_cast<uint32_t>(size),  TekoHalDmaTransferTypeSimple,
        TekoHalDmaDataWidth8,         TekoHalDmaAddressIncrementNone,
        TekoHalDmaDataWidth8,         TekoHalDmaAddressIncrement8,
    };
    teko_hal_dma_init_channel(kResources[id].dma_rx_channel, &transfer);
}
