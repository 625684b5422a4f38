// The status LED's three colour channels on the motor-control PWM block, at 3 kHz.
#pragma once

#include <cstdint>

enum TekoHalPwmMode : uint8_t {
    TekoHalPwmModeIndependent = 0,
    TekoHalPwmModeComplementary = 1,
};

enum TekoHalPwmBaseTimerMode : uint8_t {
    TekoHalPwmBaseTimerModeFreeRunMode = 0,
    TekoHalPwmBaseTimerModeSingleEventMode = 1,
    TekoHalPwmBaseTimerModeDownCountMode = 2,
    TekoHalPwmBaseTimerModeUpDownMode = 4,
    TekoHalPwmBaseTimerModeUpDownDoubleUpdate = 5,
};

enum TekoHalPwmTimePeriodPreScale : uint8_t {
    TekoHalPwmTimePeriodPreScale_1 = 0,
    TekoHalPwmTimePeriodPreScale_2 = 1,
    TekoHalPwmTimePeriodPreScale_4 = 2,
    TekoHalPwmTimePeriodPreScale_8 = 3,
    TekoHalPwmTimePeriodPreScale_16 = 4,
    TekoHalPwmTimePeriodPreScale_32 = 5,
    TekoHalPwmTimePeriodPreScale_64 = 6,
};

enum TekoHalPwmTimePeriodPostScale : uint8_t {
    TekoHalPwmTimePeriodPostScale_1_1 = 0,
    TekoHalPwmTimePeriodPostScale_1_16 = 15,
};

void teko_hal_pwm_init();
void teko_hal_pwm_start();
// The LED goes dark at once.
void teko_hal_pwm_stop();
// 0 is never on, 65535 on for 65535/65536 of the period.
void teko_hal_pwm_set_rgb(uint16_t red, uint16_t green, uint16_t blue);
