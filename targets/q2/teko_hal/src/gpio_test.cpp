/*
 * Tests the HAL's GPIO layer on the simulated chip. Each test runs firmware code in a simulated
 * thread through run_in_thread and drives the board model's switch and buttons through
 * hal_test::chip(). It then checks pin reads, pin configuration and interrupt callbacks. A run
 * that completes is expected to stop with StopReason::kCondition, and a run stopped by a failed
 * check is judged by the text of its halt message. Interrupt tests pass count_call with an int
 * counter as context, so the edges can be counted after the run ends.
 */
#include "teko_hal/gpio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hal_internal.h"
#include "hal_test_support.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/resources.h"

namespace {

using teko::testing::run_in_thread;
using ::testing::HasSubstr;

// Context must point to an int; each callback invocation adds one to it.
void count_call(void* context) {
    ++*static_cast<int*>(context);
}

// Inputs are active low: with the switch at Apps, OK reads high until pressed, the selected Apps
// line reads low and the unselected Vorn line reads high.
TEST(HalGpio, BoardInputsReadActiveLow) {
    auto run = run_in_thread([] {
        teko_hal_resources_init();
        chip::Board& board = hal_test::chip().board();
        // Putting the switch in a known position first makes the Apps and Vorn reads below
        // predictable.
        board.set_switch(chip::SwitchPosition::kApps);
        EXPECT_TRUE(teko_hal_gpio_read(&gpio_sw_ok));
        board.press(chip::Button::kOk);
        EXPECT_FALSE(teko_hal_gpio_read(&gpio_sw_ok));
        EXPECT_FALSE(teko_hal_gpio_read(&gpio_sw_apps));
        EXPECT_TRUE(teko_hal_gpio_read(&gpio_sw_vorn));
        // Early start-up configured every input-table pin with the pulls the board needs.
        chip::Gpio& gpio = hal_test::chip().gpio();
        EXPECT_EQ(gpio.pull(chip::PinType::kHp, 50), chip::Pull::kUp);
        EXPECT_EQ(gpio.pull(chip::PinType::kHp, 57), chip::Pull::kUp);
        EXPECT_TRUE(gpio.is_input(chip::PinType::kUulp, 1));
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
}

// OK is registered for both edges, so one press plus one release counts 2, while Vorn and Apps
// only count falls, so each switch move adds one to only the line that goes low.
TEST(HalGpio, PinInterruptsCallBackOnTheirEdges) {
    int ok_edges = 0;
    int vorn_falls = 0;
    int apps_falls = 0;
    auto run = run_in_thread([&] {
        teko_hal_resources_init();
        teko_hal_gpio_add_int_callback(&gpio_sw_ok, GpioConditionRiseFall, count_call, &ok_edges);
        teko_hal_gpio_add_int_callback(&gpio_sw_vorn, GpioConditionFall, count_call, &vorn_falls);
        teko_hal_gpio_add_int_callback(&gpio_sw_apps, GpioConditionFall, count_call, &apps_falls);
        chip::Board& board = hal_test::chip().board();
        board.press(chip::Button::kOk);
        board.release(chip::Button::kOk);
        board.set_switch(chip::SwitchPosition::kApps);  // Vorn rises, Apps falls
        board.set_switch(chip::SwitchPosition::kVorn);  // Apps rises, Vorn falls
        // Gives the simulated pin interrupts time to be delivered before the thread body returns
        // and the run ends.
        teko_delay_ms(1);
    });
    // ASSERT rather than EXPECT, so the counters are not checked after a run that halted.
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_EQ(ok_edges, 2);
    EXPECT_EQ(vorn_falls, 1);
    EXPECT_EQ(apps_falls, 1);
}

// HP and ULP interrupts draw from separate pools of eight: nine HP registrations halt with the
// limit message, while eight HP plus one ULP complete.
TEST(HalGpio, EachKindHasItsOwnEightSlots) {
    int calls = 0;
    auto ninth_hp = run_in_thread([&] {
        // Pins 30 to 38 give nine HP registrations, so the ninth one goes past the eight slots.
        for (uint8_t pin = 30; pin < 39; ++pin) {
            const GpioPin gpio = {GpioTypeHp, pin};
            teko_hal_gpio_add_int_callback(&gpio, GpioConditionRise, count_call, &calls);
        }
    });
    EXPECT_EQ(ninth_hp.reason, sim::StopReason::kHalted);
    EXPECT_THAT(ninth_hp.halt_message, HasSubstr("Maximum HP/ULP interrupt count exceeded"));

    auto eight_each = run_in_thread([&] {
        // Static storage keeps the pin descriptors alive for the whole run, not just the loop.
        static const GpioPin kHp[8] = {{GpioTypeHp, 30}, {GpioTypeHp, 31}, {GpioTypeHp, 32},
                                       {GpioTypeHp, 33}, {GpioTypeHp, 34}, {GpioTypeHp, 35},
                                       {GpioTypeHp, 36}, {GpioTypeHp, 37}};
        static const GpioPin kUlp = {GpioTypeUlp, 4};
        for (const GpioPin& pin : kHp) {
            teko_hal_gpio_add_int_callback(&pin, GpioConditionRise, count_call, &calls);
        }
        teko_hal_gpio_add_int_callback(&kUlp, GpioConditionRise, count_call, &calls);
    });
    EXPECT_EQ(eight_each.reason, sim::StopReason::kCondition) << eight_each.halt_message;
}

// Each misuse runs in its own thread because a failed teko_check stops that run: a pull on
// gpio_sw_ok, an interrupt on UULP pin 4, and routing gpio_sw_vorn to the ULP UART/QEI function.
TEST(HalGpio, ConfigurationChecks) {
    auto uulp_pull = run_in_thread(
        [] { teko_hal_gpio_init(&gpio_sw_ok, GpioModeInput, GpioPullUp, GpioSpeedLow); });
    EXPECT_THAT(uulp_pull.halt_message, HasSubstr("teko_check failed"));
    auto uulp_pin4 = run_in_thread([] {
        static const GpioPin kPin = {GpioTypeUulp, 4};
        int calls = 0;
        teko_hal_gpio_add_int_callback(&kPin, GpioConditionFall, count_call, &calls);
    });
    EXPECT_THAT(uulp_pin4.halt_message, HasSubstr("teko_check failed"));
    auto routing =
        run_in_thread([] { teko_hal_gpio_enable_ulp_on_hp(&gpio_sw_vorn, GpioAltFnUlpUartQei); });
    EXPECT_THAT(routing.halt_message, HasSubstr("teko_check failed"));
}

// Open drain is modelled by direction: an open-drain pin that is not driven low stays an input, so
// the pull-up makes it read high.
TEST(HalGpio, OpenDrainDrivesLowByDirection) {
    auto run = run_in_thread([] {
        static const GpioPin kPin = {GpioTypeHp, 40};
        chip::Gpio& gpio = hal_test::chip().gpio();
        teko_hal_gpio_init(&kPin, GpioModeOutputOpenDrain, GpioPullUp, GpioSpeedLow);
        EXPECT_TRUE(gpio.is_input(chip::PinType::kHp, 40));
        EXPECT_TRUE(teko_hal_gpio_read(&kPin));
        // Re-initialising the same pin as push-pull makes it a driven output, and GpioSpeedHigh
        // shows up as the model's high_speed flag.
        teko_hal_gpio_init(&kPin, GpioModeOutputPushPull, GpioPullNo, GpioSpeedHigh);
        teko_hal_gpio_write(&kPin, true);
        EXPECT_TRUE(teko_hal_gpio_read(&kPin));
        EXPECT_TRUE(gpio.high_speed(chip::PinType::kHp, 40));
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
}

// A group interrupt, enabled and made pending by hand, is expected to halt the run with "Not
// implemented".
TEST(HalGpio, GroupInterruptsAreNotExpected) {
    auto run = run_in_thread([] {
        nvic::enable(soc::kIrqGpioGroup0);
        cpu_irq_set_pending(soc::kIrqGpioGroup0);
    });
    EXPECT_THAT(run.halt_message, HasSubstr("Not implemented"));
}

}  // namespace
