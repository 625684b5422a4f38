/*
 * Checks the PWM driver against the simulated motor-control block and board LED: the duties
 * derived from colour values, and the LED and pin state as start and stop are called.
 */
#include "teko_hal/pwm.h"

#include <gtest/gtest.h>

#include "hal_test_support.h"
#include "teko/testing/harness.h"
#include "teko_hal/resources.h"

namespace {

using teko::testing::run_in_thread;

TEST(HalPwm, DutiesFollowTheColourValues) {
    auto run = run_in_thread([] {
        teko_hal_pwm_init();
        chip::Mcpwm& pwm = hal_test::chip().mcpwm();
        EXPECT_EQ(pwm.period(0), 60000);
        teko_hal_pwm_set_rgb(65535, 0, 32768);
        // 65535 gives 59999 of the 60000-tick period and 32768 gives half of it, while 1 rounds
        // down to 0.
        EXPECT_EQ(pwm.duty(0), 59999);
        EXPECT_EQ(pwm.duty(2), 0);
        EXPECT_EQ(pwm.duty(3), 30000);
        teko_hal_pwm_set_rgb(1, 65534, 0);
        EXPECT_EQ(pwm.duty(0), 0);
        EXPECT_EQ(pwm.duty(2), 59998);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
}

TEST(HalPwm, StartLightsTheLedAndStopDarkensIt) {
    auto run = run_in_thread([] {
        teko_hal_pwm_init();
        chip::Board& board = hal_test::chip().board();
        teko_hal_pwm_set_rgb(65535, 0, 32768);
        EXPECT_EQ(board.led(), (chip::Rgb{0, 0, 0}));
        teko_hal_pwm_start();
        // Full and half duty show as 255 and 128 on the model LED.
        EXPECT_EQ(board.led(), (chip::Rgb{255, 0, 128}));
        teko_hal_pwm_stop();
        EXPECT_EQ(board.led(), (chip::Rgb{0, 0, 0}));
        chip::Gpio& gpio = hal_test::chip().gpio();
        for (unsigned pin : {7u, 11u, 15u}) {
            // Pins 7, 11 and 15 are the red, green and blue PWM pins.
            EXPECT_TRUE(gpio.is_input(chip::PinType::kHp, pin));
            EXPECT_EQ(gpio.pull(chip::PinType::kHp, pin), chip::Pull::kDown);
            EXPECT_FALSE(teko_hal_gpio_read(pin == 7 ? &gpio_pwm_red : &gpio_pwm_blue));
        }
        // The counter is reset once per channel.
        EXPECT_EQ(hal_test::chip().mcpwm().counter_resets(), 3u);
        // The duties stay, so a restart shows the same colour.
        teko_hal_pwm_start();
        EXPECT_EQ(board.led(), (chip::Rgb{255, 0, 128}));
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
}

}  // namespace
