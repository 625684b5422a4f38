// The hook with the real input and status lights services on the simulated board and a fake link.
#include "startup_dfu_hook/startup_dfu_hook.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chip/chip.h"
#include "fake_intercom.h"
#include "input/input.h"
#include "pwm_trace.h"
#include "status_lights/status_lights.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/platform.h"

namespace {

using lights_test::FakeIntercom;
using lights_test::pwm_trace;
using lights_test::PwmCall;
using teko::testing::run_in_thread;
using Kind = PwmCall::Kind;

constexpr uint16_t kOrangeGreen = 42409;  // 0xA5 at full brightness

// hook_done_ becomes true only after the hook returns, so a false value means the hook is still
// blocked.
int32_t hook_thread(void* context) {
    startup_dfu_hook_on_system_start();
    *static_cast<bool*>(context) = true;
    return 0;
}

class StartupDfuHookTest : public ::testing::Test {
  protected:
    // Boots the services the hook needs, then starts the hook in its own thread.
    void boot(bool start_held) {
        teko_hal_init();
        lights_test::pwm_trace_clear();
        // The button is pressed before the input service starts, so the hook's first read of the
        // absolute state already shows it held.
        if (start_held) {
            chip::Chip::current()->board().press(chip::Button::kStart);
        }
        intercom_ = FakeIntercom::install();
        teko_thread_start(teko_thread_alloc_ex("InputSrv", 1024, input_srv, nullptr));
        teko_thread_start(
            teko_thread_alloc_ex("StatusLightsSrv", 1024, status_lights_srv, nullptr));
    }
    void start_hook() {
        // Recorded so that the last test can check the red is still being refreshed near the end
        // of its run.
        hook_started_at_ = teko_get_tick();
        teko_thread_start(teko_thread_alloc_ex("Hook thread", 1024, hook_thread, &hook_done_));
    }
    void run(const std::function<void()>& body) {
        auto result = run_in_thread(body);
        // Any stop reason other than the expected one, such as a failed check, fails the test with
        // the halt message.
        ASSERT_EQ(result.reason, sim::StopReason::kCondition) << result.halt_message;
    }
    static bool is_orange(const PwmCall& call) {
        // The expected value is built with the call's own tick, so only kind and channels are
        // compared: red 65535, green kOrangeGreen, blue 0.
        return call == PwmCall{call.tick, Kind::kRgb, 65535, kOrangeGreen, 0};
    }
    static bool is_red(const PwmCall& call) {
        return call == PwmCall{call.tick, Kind::kRgb, 65535, 0, 0};
    }
    static bool is_black(const PwmCall& call) {
        return call == PwmCall{call.tick, Kind::kRgb, 0, 0, 0};
    }

    std::unique_ptr<FakeIntercom> intercom_;
    uint32_t hook_started_at_ = 0;
    bool hook_done_ = false;
};

TEST_F(StartupDfuHookTest, WithoutTheButtonTheHookLeavesTheLedAlone) {
    run([&] {
        boot(false);
        start_hook();
        teko_delay_ms(5000);
    });
    EXPECT_TRUE(hook_done_);
    // Without the button the state machine never runs, so no PWM call is made.
    EXPECT_TRUE(pwm_trace().empty());
}

// No link for 10 s: the warning takes 3000 ms, and then red stays until set_status at link_up_at.
// Turning the LED off at that moment gives the final kStop.
TEST_F(StartupDfuHookTest, HeldButtonBlinksOrangeThenShowsSteadyRedUntilTheLinkComesUp) {
    uint32_t link_up_at = 0;
    bool done_before_link = true;
    run([&] {
        boot(true);
        start_hook();
        teko_delay_ms(10000);
        done_before_link = hook_done_;
        link_up_at = teko_get_tick();
        intercom_->set_status(IntercomStatusOk);
        teko_delay_ms(100);
    });
    // Still running after 10 s shows that enter waits for the link and ignores the elapsed time.
    EXPECT_FALSE(done_before_link);
    EXPECT_TRUE(hook_done_);
    const auto& trace = pwm_trace();
    ASSERT_GE(trace.size(), 10u);
    const uint32_t t0 = trace[0].tick;
    EXPECT_EQ(trace[0].kind, Kind::kStart);
    // Warning: orange for 500 ms, dark for 500 ms, three times over.
    for (int i = 0; i < 6; ++i) {
        const PwmCall& step = trace[1 + i];
        EXPECT_EQ(step.tick, t0 + 500u * i);
        EXPECT_TRUE(i % 2 == 0 ? is_orange(step) : is_black(step)) << to_string(step);
    }
    // Then steady red, and nothing else until the link is up.
    EXPECT_EQ(trace[7].kind, Kind::kStart);
    EXPECT_EQ(trace[7].tick, t0 + 3000);
    EXPECT_TRUE(is_red(trace[8])) << to_string(trace[8]);
    for (size_t i = 9; i + 1 < trace.size(); ++i) {
        EXPECT_TRUE(is_red(trace[i])) << to_string(trace[i]);  // the static colour's refresh
    }
    EXPECT_EQ(trace.back().kind, Kind::kStop);
    EXPECT_EQ(trace.back().tick, link_up_at);
}

// The link flag is already set when warn waits, so the blink is cut off after its first orange
// step; all three calls share one tick.
TEST_F(StartupDfuHookTest, ALinkAlreadyUpReplacesTheWarningAtOnce) {
    run([&] {
        boot(true);
        intercom_->set_status(IntercomStatusOk);
        teko_delay_ms(10);
        start_hook();
        teko_delay_ms(5000);
    });
    EXPECT_TRUE(hook_done_);
    const auto& trace = pwm_trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[0].kind, Kind::kStart);
    EXPECT_TRUE(is_orange(trace[1])) << to_string(trace[1]);
    EXPECT_EQ(trace[2].kind, Kind::kStop);
    EXPECT_EQ(trace[2].tick, trace[0].tick);
}

// After 60 s without a link the hook has not returned. The last call is red and comes at least 59
// s after the start.
TEST_F(StartupDfuHookTest, WithoutALinkTheRedStaysAndTheHookWaits) {
    run([&] {
        boot(true);
        start_hook();
        teko_delay_ms(60000);
    });
    EXPECT_FALSE(hook_done_);
    const auto& trace = pwm_trace();
    ASSERT_FALSE(trace.empty());
    EXPECT_TRUE(is_red(trace.back())) << to_string(trace.back());
    EXPECT_GE(trace.back().tick, hook_started_at_ + 59000);  // still refreshed
}

}  // namespace
