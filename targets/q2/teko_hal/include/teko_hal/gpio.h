// GPIO of the three kinds: configuration, level, ULP pins lent to the SoC side, and pin-change
// interrupts with callbacks (run in interrupt context).
#pragma once

#include <cstdint>

enum GpioType : uint8_t {
    GpioTypeHp = 0,    // high-power SoC GPIO
    GpioTypeUlp = 1,   // ultra-low-power GPIO
    GpioTypeUulp = 2,  // always-on GPIO of the power domain
};

struct GpioPin {
    GpioType type;
    uint8_t pin;
};
static_assert(sizeof(GpioPin) == 2);

enum GpioMode : uint8_t {
    GpioModeInput = 0,
    GpioModeOutputPushPull = 1,
    GpioModeOutputOpenDrain = 2,
};

enum GpioPull : uint8_t {
    GpioPullNo = 0,
    GpioPullUp = 1,
    GpioPullDown = 2,
};

enum GpioSpeed : uint8_t {
    GpioSpeedLow = 0,
    GpioSpeedHigh = 1,
};

enum GpioCondition : uint8_t {
    GpioConditionRise = 0,
    GpioConditionFall = 1,
    GpioConditionRiseFall = 2,
};

// The pin-mode number 0..15.
enum GpioAltFn : uint8_t {
    GpioAltFnGpio = 0,
    GpioAltFnUsart0 = 2,
    GpioAltFnUlpUartQei = 3,
    GpioAltFnSocOnUlp = 6,
    GpioAltFnUlpOnSoc = 9,
    GpioAltFnPwm = 10,
};

using GpioIntCallback = void (*)(void* context);

void teko_hal_gpio_init_ex(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn);
void teko_hal_gpio_init(const GpioPin* pin, GpioMode mode, GpioPull pull, GpioSpeed speed);
void teko_hal_gpio_init_simple(const GpioPin* pin, GpioMode mode);
bool teko_hal_gpio_read(const GpioPin* pin);
// Drives an output pin (an open-drain pin is released for true).
void teko_hal_gpio_write(const GpioPin* pin, bool level);
void teko_hal_gpio_enable_ulp_on_hp(const GpioPin* ulp_pin, GpioAltFn alt_fn);
// HP and ULP pins have eight interrupt slots each; UULP pins 0..3 one each.
void teko_hal_gpio_add_int_callback(const GpioPin* pin, GpioCondition condition,
                                    GpioIntCallback callback, void* context);
