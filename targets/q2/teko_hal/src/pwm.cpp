/*
 * Drives an RGB LED from three channels of the motor-control PWM block. teko_hal_pwm_init enables
 * the block and gives each channel a free-running 3 kHz period with zero duty.
 * teko_hal_pwm_set_rgb scales 16-bit colour values to duties. Start runs the channels and routes
 * the pins to PWM. Stop returns the pins to pulled-down inputs and resets the counters, but leaves
 * the duties in place.
 */
#include "teko_hal/pwm.h"

#include "hal_internal.h"
#include "nwp/mcu.h"
#include "teko/core/check.h"
#include "teko_hal/bus.h"
#include "teko_hal/resources.h"

namespace {

constexpr McpwmBlock kBlock = soc::kMcpwmBase;
constexpr uint32_t kPwmHz = 3000;
constexpr uint8_t kRedChannel = 0;
constexpr uint8_t kGreenChannel = 2;
constexpr uint8_t kBlueChannel = 3;
constexpr uint8_t kChannels[] = {kRedChannel, kGreenChannel, kBlueChannel};
const GpioPin* const kPins[] = {&gpio_pwm_red, &gpio_pwm_green, &gpio_pwm_blue};
constexpr uint32_t kDutyMask = 0xFFFF;

// This is read from SystemCoreClock on each call: at 180 MHz it gives 180,000,000 / 3000 = 60,000
// ticks.
uint16_t period_ticks() {
    return static_cast<uint16_t>(SystemCoreClock / kPwmHz);
}

void check_ok(sl_status_t status) {
    teko_check(status == SL_STATUS_OK);
}

void init_channel(uint8_t channel) {
    teko_check(channel < soc::kMcpwmChannelCount);
    check_ok(mcpwm_set_time_period(kBlock, channel, period_ticks(), 0));
    check_ok(mcpwm_set_output_mode(kBlock, MCPWM_INDEPENDENT, channel));
    teko_hal_mmio_modify32(kBlock + soc::mcpwm_duty(channel), kDutyMask, 0);
    check_ok(mcpwm_set_base_timer_mode(kBlock, TekoHalPwmBaseTimerModeFreeRunMode, channel));
    teko_hal_mmio_set_bits32(kBlock + soc::kMcpwmSetup148, 1u << 0);
}

void set_duty(uint8_t channel, uint16_t value) {
    // Scales value from 0..65535 to 0..period. For example, 65535 gives 60000 * 65535 >> 16 =
    // 59999, and 32768 gives 30000.
    const uint32_t duty = (static_cast<uint32_t>(period_ticks()) * value) >> 16;
    teko_hal_mmio_modify32(kBlock + soc::mcpwm_duty(channel), kDutyMask, duty);
}

}  // namespace

void teko_hal_pwm_init() {
    teko_hal_bus_enable(TekoHalBusMCPWM_PCLK);
    check_ok(mcpwm_set_output_polarity(kBlock, 1, 1));
    for (uint8_t channel : kChannels) {
        init_channel(channel);
    }
    for (uint8_t channel : kChannels) {
        check_ok(mcpwm_period_control_config(kBlock, TekoHalPwmTimePeriodPostScale_1_1,
                                             TekoHalPwmTimePeriodPreScale_1, channel));
    }
    for (int i = 0; i < 3; ++i) {
        teko_hal_mmio_write32(kBlock + soc::kMcpwmSetup50, 1);
        teko_hal_mmio_write32(kBlock + soc::kMcpwmSetup54, 1);
    }
}

void teko_hal_pwm_start() {
    teko_hal_mmio_clear_bits32(kBlock + soc::kMcpwmSetup34, 1u << 0);
    teko_hal_mmio_clear_bits32(kBlock + soc::kMcpwmSetup124, 1u << 0);
    teko_hal_mmio_clear_bits32(kBlock + soc::kMcpwmSetup13C, 1u << 0);
    for (uint8_t channel : kChannels) {
        check_ok(mcpwm_start(kBlock, channel));
    }
    // The pins are routed to PWM only here, so duties set before start do not show on the LED.
    for (const GpioPin* pin : kPins) {
        teko_hal_gpio_init_ex(pin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedLow, GpioAltFnPwm);
    }
}

void teko_hal_pwm_stop() {
    // The pins go back to pulled-down inputs first, so the LED darkens before the channels stop.
    for (const GpioPin* pin : kPins) {
        teko_hal_gpio_init(pin, GpioModeInput, GpioPullDown, GpioSpeedLow);
    }
    for (uint8_t channel : kChannels) {
        check_ok(mcpwm_stop(kBlock, channel));
    }
    for (uint8_t channel : kChannels) {
        check_ok(mcpwm_counter_reset(kBlock, channel));
    }
}

void teko_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue) {
    set_duty(kRedChannel, red);
    set_duty(kGreenChannel, green);
    set_duty(kBlueChannel, blue);
}
