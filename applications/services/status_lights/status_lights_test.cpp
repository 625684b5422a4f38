// The service as the rest of the firmware sees it: commands from the Intercom channel and from
// local callers, and what reaches the LED's PWM driver.
#include "status_lights/status_lights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_intercom.h"
#include "pwm_trace.h"
#include "teko/core/record.h"
#include "teko/core/thread.h"
#include "teko/testing/harness.h"
#include "teko_hal/platform.h"

namespace {

using lights_test::FakeIntercom;
using lights_test::pwm_duties;
using lights_test::pwm_trace;
using lights_test::PwmCall;
using teko::testing::run_in_thread;
using ::testing::HasSubstr;
using Kind = PwmCall::Kind;

// Builds an opaque colour. Color lists its fields b, g, r, a, the order run_preset_frame writes
// them in.
constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) {
    return {.b = b, .g = g, .r = r, .a = 255};
}

// Lays out a RunPreset frame of 6 bytes, the size of StatusLightsCommand: id, preset, then the
// colour's b, g, r and a.
std::vector<uint8_t> run_preset_frame(StatusLightsPreset preset, Color color) {
    return {StatusLightsCommandIdRunPreset, preset, color.b, color.g, color.r, color.a};
}

// Padded to 6 bytes because command_is_acceptable rejects any other frame size.
std::vector<uint8_t> brightness_frame(uint8_t percent) {
    return {StatusLightsCommandIdSetBrightness, percent, 0, 0, 0, 0};
}

// The service on a fake link, started from the test thread.
class StatusLightsTest : public ::testing::Test {
  protected:
    // The fake Intercom is installed before the service thread starts, because status_lights_srv
    // opens the "intercom" record and subscribes to its state at once.
    void start_service() {
        teko_hal_init();
        lights_test::pwm_trace_clear();
        intercom_ = FakeIntercom::install();
        teko_thread_start(
            teko_thread_alloc_ex("StatusLightsSrv", 1024, status_lights_srv, nullptr));
        lights_ = static_cast<StatusLights*>(teko_record_open("status_lights"));
    }
    // The service opens its channel only after an Ok status; the 1 ms delay lets its loop handle
    // the sync event.
    void link_up() {
        intercom_->set_status(IntercomStatusOk);
        teko_delay_ms(1);
        ASSERT_TRUE(intercom_->opened(IntercomChannelIdStatusLights));
    }
    void send(const std::vector<uint8_t>& frame) {
        intercom_->deliver(IntercomChannelIdStatusLights, frame);
        // Gives the service thread time to take the queued command and drive the PWM before the
        // next check reads the trace.
        teko_delay_ms(1);
    }
    void run(const std::function<void()>& body) {
        result_ = run_in_thread([&] {
            start_service();
            body();
        });
        ASSERT_EQ(result_.reason, sim::StopReason::kCondition) << result_.halt_message;
    }

    std::unique_ptr<FakeIntercom> intercom_;
    StatusLights* lights_ = nullptr;
    teko::testing::FirmwareRun result_;
};

TEST_F(StatusLightsTest, FadeLightsRedAndBlueAlikeAndLeavesGreenDark) {
    run([&] {
        status_lights_run_preset(lights_, StatusLightsPresetFade, rgb(200, 100, 255));
        teko_delay_ms(2600);
    });
    ASSERT_EQ(pwm_trace().front().kind, Kind::kStart);
    const auto duties = pwm_duties();
    ASSERT_GE(duties.size(), 256u);
    for (const PwmCall& duty : duties) {
        EXPECT_EQ(duty.red, duty.blue) << to_string(duty);
        EXPECT_EQ(duty.green, 0) << to_string(duty);
    }
    // Colour (200, 100, 255) makes red and blue count as component 1 * level. Level 1 gives 1 *
    // 257 + 4.5, truncated to 261; level 128 gives 32900; level 0 at step 255 stays 0.
    EXPECT_EQ(duties[0].red, 261);      // level 1 at once
    EXPECT_EQ(duties[127].red, 32900);  // level 128 at the top of the triangle
    EXPECT_EQ(duties[255].red, 0);
    // Fade steps every 10 ms, so the 2600 ms wait covers a little more than one 256-step triangle.
    EXPECT_EQ(duties[1].tick - duties[0].tick, 10u);
}

TEST_F(StatusLightsTest, NotificationIgnoresBrightnessAndEndsDarkAfterItsSixthStep) {
    run([&] {
        link_up();
        // At 10 % a red of 255 would give far less than full duty; Notification's override keeps
        // it at 65535.
        send(brightness_frame(10));
        lights_test::pwm_trace_clear();
        status_lights_run_preset(lights_, StatusLightsPresetNotification, rgb(255, 0, 0));
        teko_delay_ms(4000);
    });
    const auto& trace = pwm_trace();
    // One start, six steps and one stop: the sixth step reaches repeat_count 6, the timer stops,
    // and nothing more follows within the 4000 ms.
    ASSERT_EQ(trace.size(), 8u);
    const uint32_t t0 = trace[0].tick;
    EXPECT_EQ(trace[0].kind, Kind::kStart);
    for (int i = 0; i < 6; ++i) {
        const PwmCall& step = trace[1 + i];
        EXPECT_EQ(step.kind, Kind::kRgb);
        EXPECT_EQ(step.tick, t0 + 500u * i);
        EXPECT_EQ(step.red, i % 2 == 0 ? 65535 : 0) << to_string(step);
    }
    EXPECT_EQ(trace[7].kind, Kind::kStop);
    EXPECT_EQ(trace[7].tick, t0 + 2500);
}

TEST_F(StatusLightsTest, BrightnessZeroStillGivesALitComponentDutyFour) {
    run([&] {
        link_up();
        send(brightness_frame(0));
        status_lights_run_preset(lights_, StatusLightsPresetStaticColor, rgb(10, 0, 0));
        teko_delay_ms(1);
    });
    const auto duties = pwm_duties();
    ASSERT_EQ(duties.size(), 1u);
    // 10 * 0 * 257 + 4.5 is truncated to 4, the floor that keeps a lit component visible.
    EXPECT_EQ(duties[0], (PwmCall{duties[0].tick, Kind::kRgb, 4, 0, 0}));
}

TEST_F(StatusLightsTest, BrightnessWhileOffIsKeptForTheNextPreset) {
    run([&] {
        link_up();
        send(brightness_frame(50));
        // With no preset selected, set_brightness only stores the value, so nothing reaches the
        // PWM.
        EXPECT_TRUE(pwm_trace().empty());
        status_lights_run_preset(lights_, StatusLightsPresetStaticColor, rgb(255, 0, 0));
        teko_delay_ms(1);
        send(brightness_frame(100));  // a running preset shows the change at once
    });
    const auto duties = pwm_duties();
    ASSERT_EQ(duties.size(), 2u);
    // Red 255 at the stored 50 %: 255 * 0.277 * 257 + 4.5 gives 18183. The later 100 % redraws at
    // once at 65535.
    EXPECT_EQ(duties[0].red, 18183);
    EXPECT_EQ(duties[1].red, 65535);
}

TEST_F(StatusLightsTest, ASecondBlinkRestartsFromItsOnPhase) {
    uint32_t second_at = 0;
    run([&] {
        status_lights_run_preset(lights_, StatusLightsPresetBlink, rgb(0, 0, 255));
        teko_delay_ms(600);
        second_at = teko_get_tick();
        status_lights_run_preset(lights_, StatusLightsPresetBlink, rgb(0, 0, 255));
        teko_delay_ms(600);
    });
    const auto duties = pwm_duties();
    ASSERT_EQ(duties.size(), 4u);
    const uint32_t t0 = duties[0].tick;
    EXPECT_EQ(duties[0].blue, 65535);
    EXPECT_EQ(duties[1].blue, 0);
    EXPECT_EQ(duties[1].tick, t0 + 500);
    // The second RunPreset frees the running Blink and allocates a new instance, so it starts on,
    // at the tick of the request.
    EXPECT_EQ(duties[2].blue, 65535);  // on again at once, not black
    EXPECT_EQ(duties[2].tick, second_at);
    EXPECT_EQ(duties[3].blue, 0);
    EXPECT_EQ(duties[3].tick, second_at + 500);
}

TEST_F(StatusLightsTest, OffStopsTheLedAndTheSteps) {
    run([&] {
        status_lights_run_preset(lights_, StatusLightsPresetRainbowGradient, rgb(0, 0, 0));
        teko_delay_ms(100);
        status_lights_run_preset(lights_, StatusLightsPresetOff, rgb(0, 0, 0));
        lights_test::pwm_trace_clear();
        teko_delay_ms(1000);
    });
    // Off frees the rainbow instance, which stops its timer, so the stop is the only PWM call
    // after the clear.
    ASSERT_EQ(pwm_trace().size(), 1u);
    EXPECT_EQ(pwm_trace()[0].kind, Kind::kStop);
}

TEST_F(StatusLightsTest, AFailedLinkDarkensTheLightUntilALocalCallerStartsAnother) {
    run([&] {
        link_up();
        send(run_preset_frame(StatusLightsPresetFade, rgb(255, 255, 255)));
        teko_delay_ms(100);
        lights_test::pwm_trace_clear();
        // The error stops only the preset; local callers still reach the command queue.
        intercom_->set_status(IntercomStatusErrorTimeout);
        teko_delay_ms(1000);
        EXPECT_EQ(pwm_trace().size(), 1u);
        EXPECT_EQ(pwm_trace()[0].kind, Kind::kStop);
        status_lights_run_preset(lights_, StatusLightsPresetStaticColor, rgb(0, 255, 0));
        teko_delay_ms(1);
    });
    const auto& trace = pwm_trace();
    ASSERT_EQ(trace.size(), 3u);
    EXPECT_EQ(trace[1].kind, Kind::kStart);
    // After the clear, the trace holds the stop from the error, then the start and the green duty
    // from the local RunPreset.
    EXPECT_EQ(trace[2].green, 65535);
}

TEST_F(StatusLightsTest, TheChannelOpensOnceWhenTheLinkComesUp) {
    run([&] {
        teko_delay_ms(10);
        // Without an Ok status, the service never opens its channel.
        EXPECT_FALSE(intercom_->opened(IntercomChannelIdStatusLights));
        link_up();
        intercom_->set_status(IntercomStatusOk);  // told again: nothing to do
        teko_delay_ms(1);
        // on_intercom_sync returns early once intercom_ch is set, so the second Ok status opens
        // nothing.
        EXPECT_EQ(intercom_->opens(IntercomChannelIdStatusLights), 1);
        EXPECT_TRUE(intercom_->sent(IntercomChannelIdStatusLights).empty());
    });
}

TEST_F(StatusLightsTest, FramesOutsideTheProtocolAreRejectedWithALogLine) {
    run([&] {
        link_up();
        // Frames of 5, 7 and 0 bytes fail the size check; ids 2 and 255, preset 6 and brightness
        // 101 fail their value checks. None reach the queue, so the PWM stays untouched until the
        // valid frame.
        send({StatusLightsCommandIdRunPreset, StatusLightsPresetStaticColor, 0, 0, 255});
        send({StatusLightsCommandIdRunPreset, StatusLightsPresetStaticColor, 0, 0, 255, 255, 0});
        send({});
        send({2, 0, 0, 0, 0, 0});
        send({0xFF, 0, 0, 0, 0, 0});
        send(run_preset_frame(static_cast<StatusLightsPreset>(6), rgb(255, 0, 0)));
        send(brightness_frame(101));
        EXPECT_TRUE(pwm_trace().empty());
        send(run_preset_frame(StatusLightsPresetStaticColor, rgb(255, 0, 0)));
    });
    const auto duties = pwm_duties();
    ASSERT_EQ(duties.size(), 1u);
    EXPECT_EQ(duties[0].red, 65535);
    EXPECT_THAT(result_.log, HasSubstr("Rejected a frame of 5 bytes"));
    EXPECT_THAT(result_.log, HasSubstr("Rejected a frame of 7 bytes"));
    EXPECT_THAT(result_.log, HasSubstr("Rejected a frame of 0 bytes"));
    EXPECT_THAT(result_.log, HasSubstr("Rejected unknown command 2"));
    EXPECT_THAT(result_.log, HasSubstr("Rejected unknown command 255"));
    EXPECT_THAT(result_.log, HasSubstr("Rejected unknown preset 6"));
    EXPECT_THAT(result_.log, HasSubstr("Rejected brightness 101"));
}

TEST_F(StatusLightsTest, LocalMisuseIsAProgrammingError) {
    auto halted = run_in_thread([&] {
        start_service();
        // Local calls are checked with teko_check instead of being filtered, so preset 6 halts the
        // firmware run.
        status_lights_run_preset(lights_, static_cast<StatusLightsPreset>(6), rgb(0, 0, 0));
    });
    EXPECT_EQ(halted.reason, sim::StopReason::kHalted);
}

}  // namespace
