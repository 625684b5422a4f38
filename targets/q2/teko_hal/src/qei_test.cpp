/*
 * Turns the simulated knob through whole turns and checks the deltas the QEI callback receives. It
 * also checks that the counter and velocity counter are back at rest after each turn.
 */
#include "teko_hal/qei.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "hal_test_support.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Deltas arrive as int16 and are stored widened in the vector passed as context.
void record_delta(int16_t delta, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(delta);
}

int sum(const std::vector<int>& deltas) {
    int total = 0;
    for (int delta : deltas) {
        total += delta;
    }
    return total;
}

TEST(HalQei, ATurnReportsItsStepsAndTheCounterRestsAtZero) {
    std::vector<int> first_turn;
    std::vector<int> second_turn;
    std::vector<int> fast_turn;
    auto run = run_in_thread([&] {
        teko_hal_qei_init();
        chip::Chip& c = hal_test::chip();
        teko_hal_qei_set_delta_pos_callback(record_delta, &first_turn);
        c.board().turn_knob(1);
        teko_delay_ms(200);
        EXPECT_EQ(c.qei().position(), 0);
        EXPECT_FALSE(c.qei().velocity_counter_running());

        teko_hal_qei_set_delta_pos_callback(record_delta, &second_turn);
        c.board().turn_knob(-2);
        teko_delay_ms(200);
        EXPECT_EQ(c.qei().position(), 0);

        teko_hal_qei_set_delta_pos_callback(record_delta, &fast_turn);
        // The second argument stretches the 12 steps out so that they span several velocity
        // windows.
        c.board().turn_knob(12, 6'000'000);
        teko_delay_ms(300);
        EXPECT_EQ(c.qei().position(), 0);
    });
    ASSERT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    EXPECT_THAT(first_turn, ElementsAre(1));
    EXPECT_EQ(sum(second_turn), -2);
    // Turning backwards from 0 wraps the counter to 65535, which the driver reports as -1.
    EXPECT_EQ(second_turn.front(), -1);
    // A long turn reports as it goes, once per velocity window.
    EXPECT_EQ(sum(fast_turn), 12);
    EXPECT_GT(fast_turn.size(), 2u);
}

TEST(HalQei, NullCallbackCrashes) {
    auto run = run_in_thread([] { teko_hal_qei_set_delta_pos_callback(nullptr, nullptr); });
    EXPECT_EQ(run.reason, sim::StopReason::kHalted);
}

}  // namespace
