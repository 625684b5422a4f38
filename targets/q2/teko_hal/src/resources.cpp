/*
 * Defines the board's pin map and the table of button and switch inputs, and brings the pins to a
 * known state. Early init turns on both GPIO clocks, writes the pad select registers, holds unused
 * pins as pulled-up inputs and sets each input pin to input. The later init gives every GPIO
 * interrupt line the same NVIC priority and enables it.
 */
#include "teko_hal/resources.h"

#include "hal_internal.h"
#include "teko/core/log.h"
#include "teko_hal/bus.h"

// Each pin is a pad type plus a number within that type, so the same number can appear under two
// types, such as UULP 2 and ULP 2.
const GpioPin gpio_sw_ok = {GpioTypeUulp, 1};
const GpioPin gpio_sw_start_pause = {GpioTypeUulp, 2};
const GpioPin gpio_sw_back = {GpioTypeUulp, 3};
const GpioPin gpio_sw_off = {GpioTypeUulp, 0};
const GpioPin gpio_sw_apps = {GpioTypeUlp, 6};
const GpioPin gpio_sw_status = {GpioTypeUlp, 7};
const GpioPin gpio_sw_vorn = {GpioTypeHp, 50};
const GpioPin gpio_sw_settings = {GpioTypeHp, 51};
const GpioPin gpio_encoder_a = {GpioTypeUlp, 9};
const GpioPin gpio_encoder_b = {GpioTypeUlp, 10};
const GpioPin gpio_i_encoder_a = {GpioTypeHp, 73};
const GpioPin gpio_i_encoder_b = {GpioTypeHp, 74};
const GpioPin gpio_uart1_rx = {GpioTypeUlp, 8};
const GpioPin gpio_uart1_tx = {GpioTypeUlp, 11};
const GpioPin gpio_i_uart1_rx = {GpioTypeHp, 72};
const GpioPin gpio_i_uart1_tx = {GpioTypeHp, 75};
const GpioPin gpio_ulp_2 = {GpioTypeUlp, 2};
const GpioPin gpio_ulp_i_3 = {GpioTypeUlp, 3};
const GpioPin gpio_ulp_uart_rx = {GpioTypeHp, 8};
const GpioPin gpio_ulp_uart_tx = {GpioTypeHp, 9};
const GpioPin gpio_usart0_rts = {GpioTypeHp, 53};
const GpioPin gpio_usart0_tx = {GpioTypeHp, 54};
const GpioPin gpio_usart0_rx = {GpioTypeHp, 55};
const GpioPin gpio_usart0_cts = {GpioTypeHp, 56};
const GpioPin gpio_pwm_red = {GpioTypeHp, 7};
const GpioPin gpio_pwm_green = {GpioTypeHp, 11};
const GpioPin gpio_pwm_blue = {GpioTypeHp, 15};

// Each entry ties a pin to a display name, its trigger edge, a device kind, and the button or
// switch position in the union. Buttons react to both edges; switch positions react only to a
// falling edge.
const InputPin input_pins[kInputPinsCount] = {
    {&gpio_sw_ok, "Ok", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonOk}},
    {&gpio_sw_back, "Back", GpioConditionRiseFall, InputDeviceButton, {.button = InputButtonBack}},
    {&gpio_sw_start_pause,
     "Start/Pause",
     GpioConditionRiseFall,
     InputDeviceButton,
     {.button = InputButtonStart}},
    {&gpio_sw_vorn,
     "Switch Vorn",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionVorn}},
    {&gpio_sw_status,
     "Switch Status",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionStatus}},
    {&gpio_sw_off,
     "Switch Off",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionOff}},
    {&gpio_sw_apps,
     "Switch Apps",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionApps}},
    {&gpio_sw_settings,
     "Switch Settings",
     GpioConditionFall,
     InputDeviceSwitch,
     {.pos = InputSwitchPositionSettings}},
};

namespace {

// Pins the board leaves unconnected are held so that they never float.
constexpr GpioPin kUnusedPins[] = {
    {GpioTypeHp, 6},  {GpioTypeHp, 12}, {GpioTypeHp, 25}, {GpioTypeHp, 26},
    {GpioTypeHp, 27}, {GpioTypeHp, 28}, {GpioTypeHp, 29}, {GpioTypeHp, 46},
    {GpioTypeHp, 48}, {GpioTypeHp, 49}, {GpioTypeHp, 52}, {GpioTypeHp, 57},
};

constexpr uint32_t kPadSelect0 = 0x003FFDFE;  // hands the pads to the application core
constexpr uint32_t kPadSelect1 = 0x00000FCE;
// This one priority is shared by every GPIO interrupt line set up in teko_hal_resources_init.
constexpr uint32_t kPinInterruptPriority = 5;

}  // namespace

void teko_hal_resources_init_early() {
    // Both GPIO clocks are enabled before any pad or pin setup below.
    teko_hal_bus_enable(TekoHalBusEGPIO_CLK);
    teko_hal_bus_enable(TekoHalBusUlpEGPIO_CLK_EN);
    teko_hal_mmio_write32(soc::kPadSelectRegister0, kPadSelect0);
    teko_hal_mmio_write32(soc::kPadSelectRegister1, kPadSelect1);
    for (const GpioPin& pin : kUnusedPins) {
        teko_hal_gpio_init(&pin, GpioModeInput, GpioPullUp, GpioSpeedLow);
    }
    for (const InputPin& input : input_pins) {
        // UULP input pins get no internal pull; every other input pin gets a pull-up.
        const GpioPull pull = input.gpio->type == GpioTypeUulp ? GpioPullNo : GpioPullUp;
        teko_hal_gpio_init(input.gpio, GpioModeInput, pull, GpioSpeedLow);
    }
}

void teko_hal_resources_init() {
    // Each pin interrupt slot, then the ULP and UULP GPIO lines, gets priority 5 and is enabled.
    for (uint32_t slot = 0; slot < soc::kPinInterruptSlots; ++slot) {
        nvic::set_priority(soc::kIrqGpioPin0 + slot, kPinInterruptPriority);
        nvic::enable(soc::kIrqGpioPin0 + slot);
    }
    nvic::set_priority(soc::kIrqUlpGpio, kPinInterruptPriority);
    nvic::enable(soc::kIrqUlpGpio);
    nvic::set_priority(soc::kIrqUulpGpio, kPinInterruptPriority);
    nvic::enable(soc::kIrqUulpGpio);
    TEKO_LOG_I("TekoHalResources", "Init OK");
}
