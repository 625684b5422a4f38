#include "status_lights/color.h"

#include <gtest/gtest.h>

namespace {

struct HsvCase {
    ColorHsv hsv;
    uint8_t r, g, b;
};

class ColorHsvToRgb : public ::testing::TestWithParam<HsvCase> {};

// One case per hue region, plus the region edges and the grey axis.
INSTANTIATE_TEST_SUITE_P(
    Regions, ColorHsvToRgb,
    ::testing::Values(HsvCase{{0, 255, 255, 0}, 255, 0, 0},      // region 0 start: red
                      HsvCase{{21, 255, 255, 0}, 255, 126, 0},   // region 0: rising green
                      HsvCase{{43, 255, 255, 0}, 254, 255, 0},   // region 1 start
                      HsvCase{{86, 255, 255, 0}, 0, 255, 0},     // region 2 start: green
                      HsvCase{{129, 255, 255, 0}, 0, 254, 255},  // region 3 start
                      HsvCase{{172, 255, 255, 0}, 0, 0, 255},    // region 4 start: blue
                      HsvCase{{215, 255, 255, 0}, 255, 0, 254},  // region 5 start
                      HsvCase{{255, 255, 255, 0}, 255, 0, 15},   // last hue
                      HsvCase{{1, 255, 16, 0}, 16, 0, 0},        // the rainbow's first step
                      HsvCase{{100, 128, 200, 0}, 99, 200, 132},
                      HsvCase{{77, 0, 90, 0}, 90, 90, 90}));  // no saturation: grey

TEST_P(ColorHsvToRgb, FollowsTheIntegerRegions) {
    const HsvCase& c = GetParam();
    const Color rgb = color_hsv_to_rgb(c.hsv);
    EXPECT_EQ(rgb.r, c.r);
    EXPECT_EQ(rgb.g, c.g);
    EXPECT_EQ(rgb.b, c.b);
}

TEST(Color, AlphaRidesAlongAndTheWordReadsAarrggbb) {
    EXPECT_EQ(color_hsv_to_rgb({10, 200, 100, 0x7F}).a, 0x7F);
    EXPECT_EQ(color_hsv_to_rgb({10, 0, 100, 0xFF}).a, 0xFF);
    const Color color = {.b = 0x44, .g = 0x33, .r = 0x22, .a = 0x11};
    uint32_t word = 0;
    static_assert(sizeof(word) == sizeof(color));
    __builtin_memcpy(&word, &color, sizeof(word));
    EXPECT_EQ(word, 0x11223344u);
}

}  // namespace
