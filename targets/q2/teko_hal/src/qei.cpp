// A turn reports as soon as the counter moves off 0, then once per velocity window while the
// knob turns; at rest the counter goes back to 0 and the decoder waits for the next turn.
#include "teko_hal/qei.h"

#include "hal_internal.h"
#include "teko/core/check.h"
#include "teko/core/thread.h"
#include "teko_hal/bus.h"
#include "teko_hal/interrupt.h"
#include "teko_hal/resources.h"

namespace {

// Decoder state shared by the interrupt handler and the callback setter: the turn state, the last
// position reported, and the callback with its context.
struct TekoHalQei {
    TekoHalQeiState state;
    int pos;
    TekoHalQeiDeltaPosCallback delta_pos_callback;
    void* context;
};

constexpr uint32_t kClkFreq = 0x1FF;
constexpr uint32_t kDeltaTime = 10000;
constexpr uint32_t kStartIrqs = soc::kQeiIntrPositionCntReset | soc::kQeiIntrPositionMatch;
constexpr uint32_t kVelocityIrqs = soc::kQeiIntrVelocityLess | soc::kQeiIntrVelocityComputationOver;

TekoHalQei g_qei;

uint32_t qei(uint32_t offset) {
    return soc::kQeiBase + offset;
}

// Reads the 16-bit counter and reports the signed change since the last report. The int16 cast
// handles wrap: a counter going from 0 to 65535 gives a delta of -1. In the idle state nothing is
// reported and the stored position is zeroed.
void report_position() {
    const auto position = static_cast<uint16_t>(teko_hal_mmio_read32(qei(soc::kQeiPositionCntReg)));
    if (g_qei.state == HalQeiStateIDLE) {
        g_qei.pos = 0;
        return;
    }
    const auto delta = static_cast<int16_t>(position - g_qei.pos);
    if (delta != 0 && g_qei.delta_pos_callback != nullptr) {
        g_qei.delta_pos_callback(delta, g_qei.context);
    }
    g_qei.pos = position;
}

// The first start event of a turn switches from start interrupts to velocity interrupts and starts
// the velocity counter. Start events that arrive while a turn is already active are only
// acknowledged.
void handle_turn_start() {
    if (g_qei.state == HalQeiStateIDLE) {
        g_qei.state = HalQeiStateStart;
        // Reports the steps that opened the turn, counted from the zero position left at rest.
        report_position();
        teko_hal_mmio_write32(qei(soc::kQeiIntrMaskReg), kStartIrqs);
        teko_hal_mmio_write32(qei(soc::kQeiIntrUnmaskReg), kVelocityIrqs);
        teko_hal_mmio_write32(qei(soc::kQeiCtrlRegSet), soc::kQeiStartVelocityCntr);
        // Acknowledges velocity status that is already latched, so the first velocity event
        // handled belongs to this turn.
        teko_hal_mmio_write32(qei(soc::kQeiIntrAckReg), kVelocityIrqs);
    }
    teko_hal_mmio_write32(qei(soc::kQeiIntrAckReg), kStartIrqs);
}

// Ends a turn. It stops the velocity counter, masks velocity interrupts and zeroes the position
// counter. It then unmasks the start interrupts so the next movement opens a new turn.
void handle_rest() {
    g_qei.state = HalQeiStateIDLE;
    report_position();
    teko_hal_mmio_write32(qei(soc::kQeiCtrlRegReset), soc::kQeiStartVelocityCntr);
    teko_hal_mmio_write32(qei(soc::kQeiIntrAckReg), kVelocityIrqs);
    teko_hal_mmio_write32(qei(soc::kQeiIntrMaskReg), kVelocityIrqs);
    teko_hal_mmio_write32(qei(soc::kQeiPositionCntReg), 0);
    teko_hal_mmio_write32(qei(soc::kQeiPositionCntReg),
                          teko_hal_mmio_read32(qei(soc::kQeiPositionCntReg)));
    teko_hal_mmio_write32(qei(soc::kQeiIntrUnmaskReg), kStartIrqs);
}

void qei_isr(void* /*context*/) {
    // Status is read once. A turn start is handled first, then a completed velocity window, then
    // rest, so one call can open a turn, report it and close it.
    const uint32_t status = teko_hal_mmio_read32(qei(soc::kQeiIntrStsReg));
    if (status & kStartIrqs) {
        handle_turn_start();
    }
    if (status & soc::kQeiIntrVelocityComputationOver) {
        g_qei.state = HalQeiStateRotation;
        report_position();
        teko_hal_mmio_write32(qei(soc::kQeiIntrAckReg), soc::kQeiIntrVelocityComputationOver);
    }
    if (status & soc::kQeiIntrVelocityLess) {
        handle_rest();
    }
}

}  // namespace

void teko_hal_qei_reset_state() {
    g_qei = TekoHalQei{};
}

void teko_hal_qei_init() {
    teko_hal_gpio_init_ex(&gpio_encoder_a, GpioModeInput, GpioPullUp, GpioSpeedLow,
                          GpioAltFnSocOnUlp);
    teko_hal_gpio_init_ex(&gpio_encoder_b, GpioModeInput, GpioPullUp, GpioSpeedLow,
                          GpioAltFnSocOnUlp);
    teko_hal_gpio_init_ex(&gpio_i_encoder_a, GpioModeInput, GpioPullNo, GpioSpeedLow,
                          GpioAltFnUlpUartQei);
    teko_hal_gpio_init_ex(&gpio_i_encoder_b, GpioModeInput, GpioPullNo, GpioSpeedLow,
                          GpioAltFnUlpUartQei);
    teko_hal_bus_enable(TekoHalBusQEI_PCLK);
    teko_hal_mmio_modify32(qei(soc::kQeiCntlrInitReg), soc::kQeiEncodingModeMask,
                           soc::kQeiEncodingModeX2);
    teko_hal_mmio_write32(qei(soc::kQeiClkFreqReg), kClkFreq);
    teko_hal_mmio_write32(qei(soc::kQeiDeltaTimeReg), kDeltaTime);
    teko_hal_mmio_write32(qei(soc::kQeiPositionMatchReg), 1);
    teko_hal_mmio_write32(qei(soc::kQeiVelocityReg), 1);
    teko_hal_mmio_write32(qei(soc::kQeiIntrUnmaskReg), kStartIrqs);
    teko_hal_mmio_write32(qei(soc::kQeiIntrMaskReg), soc::kQeiIntrVelocityComputationOver);
    // The handler is installed last, after the counter and interrupt masks are set up.
    teko_hal_interrupt_set_isr(TekoHalInterruptIdQEI, qei_isr, nullptr);
}

void teko_hal_qei_set_delta_pos_callback(TekoHalQeiDeltaPosCallback callback, void* context) {
    if (callback == nullptr) {
        teko_crash("Null QEI callback");
    }
    // The critical section keeps the handler from seeing the new callback paired with the old
    // context.
    TekoCriticalSection critical;
    g_qei.delta_pos_callback = callback;
    g_qei.context = context;
}
