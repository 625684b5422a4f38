/*
 * Checks the preset records and status_lights_scale without the service. A parameterised suite
 * pins the duties of the gamma curve. run_steps drives one preset's alloc, run and free inside the
 * firmware test harness, so the produced colours can be compared step by step.
 */
#include "status_lights_presets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "teko/testing/harness.h"

namespace {

using teko::testing::run_in_thread;

struct ScaleCase {
    uint8_t component;
    float brightness;
    uint16_t duty;
};

class StatusLightsScale : public ::testing::TestWithParam<ScaleCase> {};

// Each expected duty is component * brightness^1.85 * 257 + 4.5, truncated and capped: component 1
// at full brightness gives 261, and component 10 at 0 gives the floor 4.
INSTANTIATE_TEST_SUITE_P(GammaCurve, StatusLightsScale,
                         ::testing::Values(ScaleCase{255, 1.0f, 65535}, ScaleCase{128, 1.0f, 32900},
                                           ScaleCase{1, 1.0f, 261}, ScaleCase{255, 0.5f, 18183},
                                           ScaleCase{10, 0.0f, 4},  // lit stays visible at 0 %
                                           ScaleCase{0, 1.0f, 0},   // dark stays dark
                                           ScaleCase{0, 0.0f, 0},
                                           ScaleCase{255, 7.0f, 65535},  // above 1 counts as 1
                                           ScaleCase{200, -0.5f, 4},     // below 0 counts as 0
                                           ScaleCase{200, NAN, 4}));

TEST_P(StatusLightsScale, MapsComponentAndBrightnessToDuty) {
    const ScaleCase& c = GetParam();
    EXPECT_EQ(status_lights_scale(c.component, c.brightness), c.duty);
}

// Runs `steps` steps of a preset's instance made for `color`.
std::vector<Color> run_steps(const StatusLightsPresetBase& preset, Color color, int steps) {
    std::vector<Color> out;
    // The preset runs inside run_in_thread, so a failed teko_check shows up in run.reason and
    // run.halt_message instead of ending the test binary.
    auto run = run_in_thread([&] {
        void* instance = preset.alloc(&color);
        for (int i = 0; i < steps; ++i) {
            Color step{};
            preset.run(instance, &step);
            out.push_back(step);
        }
        preset.free(instance);
    });
    EXPECT_EQ(run.reason, sim::StopReason::kCondition) << run.halt_message;
    return out;
}

TEST(StatusLightsPresets, TableMatchesThePresets) {
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetOff], nullptr);
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetStaticColor],
              &status_lights_preset_static_color);
    EXPECT_EQ(status_lights_preset_list[StatusLightsPresetNotification],
              &status_lights_preset_notification);
    // Notification reuses Blink's run function; only timing, repeat count and the brightness
    // override differ.
    EXPECT_EQ(status_lights_preset_notification.run, status_lights_preset_blink.run);
    EXPECT_EQ(status_lights_preset_notification.repeat_count, 6u);
    EXPECT_TRUE(status_lights_preset_notification.override_brightness);
    EXPECT_EQ(status_lights_preset_fade.period_ms, 10u);
    EXPECT_EQ(status_lights_preset_rainbow_gradient.period_ms, 16u);
}

TEST(StatusLightsPresets, FadeCountsEachChannelAsOnOrOffAlongATriangle) {
    const auto steps =
        run_steps(status_lights_preset_fade, {.b = 255, .g = 100, .r = 200, .a = 9}, 257);
    ASSERT_EQ(steps.size(), 257u);
    for (size_t i = 0; i < 256; ++i) {
        // The same triangle as fade_run: step i below 128 gives i + 1, and later steps give 255 -
        // i.
        const int level = i < 128 ? static_cast<int>(i) + 1 : 255 - static_cast<int>(i);
        EXPECT_EQ(steps[i].r, level) << "step " << i;
        EXPECT_EQ(steps[i].b, steps[i].r) << "step " << i;
        EXPECT_EQ(steps[i].g, 0) << "step " << i;
    }
    EXPECT_EQ(steps[127].r, 128);
    EXPECT_EQ(steps[255].r, 0);
    EXPECT_EQ(steps[256].r, 1);  // the tick wraps into the next cycle
}

TEST(StatusLightsPresets, RainbowIgnoresTheColourAndStartsAtHueOne) {
    const auto steps =
        run_steps(status_lights_preset_rainbow_gradient, {.b = 9, .g = 9, .r = 9, .a = 9}, 257);
    // Hue 1 at value 16 converts to pure red 16.
    EXPECT_EQ(steps[0].r, 16);  // hue 1 at value 16
    EXPECT_EQ(steps[0].g, 0);
    EXPECT_EQ(steps[0].b, 0);
    // Hue 0 goes through the same conversion rather than being written as numbers.
    const Color hue_0 = color_hsv_to_rgb({0, 255, 16, 0});
    EXPECT_EQ(steps[255].r, hue_0.r);  // a full cycle is 256 steps
    EXPECT_EQ(steps[255].g, hue_0.g);
    EXPECT_EQ(steps[256].r, steps[0].r);
}

TEST(StatusLightsPresets, BlinkShowsTheColourFirstThenOpaqueBlack) {
    const Color colour = {.b = 3, .g = 2, .r = 1, .a = 7};
    const auto steps = run_steps(status_lights_preset_blink, colour, 4);
    // Even steps carry the colour, alpha included; odd steps are black with alpha 255.
    for (int i : {0, 2}) {
        EXPECT_EQ(steps[i].r, 1);
        EXPECT_EQ(steps[i].g, 2);
        EXPECT_EQ(steps[i].b, 3);
        EXPECT_EQ(steps[i].a, 7);
    }
    for (int i : {1, 3}) {
        EXPECT_EQ(steps[i].r + steps[i].g + steps[i].b, 0);
        EXPECT_EQ(steps[i].a, 255);
    }
}

}  // namespace
