/*
 * Pins down the command bytes, the name lookups and the colour parser: the byte order a colour
 * travels in, the bounds of the brightness setting, the round trip of every preset name, and a
 * list of colour strings that must be refused.
 */
#include "ostrel/link/lights_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::lights {
namespace {

using ::testing::ElementsAre;

TEST(LightsClient, RunPresetCarriesTheColourInTheFirmwaresMemoryOrder) {
    // Preset kFade is 2; the colour given as red 0x11, green 0x22, blue 0x33, alpha 0x44 appears
    // as 0x33, 0x22, 0x11, 0x44.
    EXPECT_THAT(encode_run_preset(Preset::kFade, {0x11, 0x22, 0x33, 0x44}),
                ElementsAre(0, 2, 0x33, 0x22, 0x11, 0x44));
    // A default Rgb is black with an alpha of 255.
    EXPECT_THAT(encode_run_preset(Preset::kOff, {}), ElementsAre(0, 0, 0, 0, 0, 255));
}

TEST(LightsClient, BrightnessStopsAtOneHundredPercent) {
    ASSERT_TRUE(encode_set_brightness(100));
    EXPECT_THAT(*encode_set_brightness(100), ElementsAre(1, 100, 0, 0, 0, 0));
    EXPECT_THAT(*encode_set_brightness(0), ElementsAre(1, 0, 0, 0, 0, 0));
    EXPECT_FALSE(encode_set_brightness(101));
}

TEST(LightsClient, PresetsGoByShortOrFirmwareNames) {
    EXPECT_EQ(preset_from_name("rainbow"), Preset::kRainbowGradient);
    EXPECT_EQ(preset_from_name("RainbowGradient"), Preset::kRainbowGradient);
    EXPECT_EQ(preset_from_name("STATIC"), Preset::kStaticColor);
    EXPECT_EQ(preset_from_name("Notification"), Preset::kNotification);
    EXPECT_FALSE(preset_from_name("disco"));
    EXPECT_FALSE(preset_from_name(""));
    // Every preset's short name must lead back to that same preset.
    for (uint8_t value = 0; value < kPresetCount; ++value) {
        const auto preset = static_cast<Preset>(value);
        EXPECT_EQ(preset_from_name(preset_name(preset)), preset);
    }
    EXPECT_EQ(preset_names(), "off|static|fade|rainbow|blink|notification");
}

TEST(LightsClient, ColoursAreHexTripletsOrNames) {
    EXPECT_EQ(parse_colour("ff8000"), (Rgb{255, 128, 0, 255}));
    EXPECT_EQ(parse_colour("#0A0b0C"), (Rgb{10, 11, 12, 255}));
    EXPECT_EQ(parse_colour("0x000001"), (Rgb{0, 0, 1, 255}));
    EXPECT_EQ(parse_colour("Orange"), (Rgb{255, 165, 0, 255}));
    // Refused for wrong length, a digit outside hex, a bare prefix, a sign or an unknown name.
    for (const char* bad : {"", "fff", "ff80000", "gg0000", "#", "0x", "-10000", "purple"}) {
        EXPECT_FALSE(parse_colour(bad)) << bad;
    }
}

}  // namespace
}  // namespace ostrel::lights
