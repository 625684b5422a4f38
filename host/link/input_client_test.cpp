/*
 * Checks decode_event and to_string against hand-built four-byte messages: a valid encoding of
 * each device, including the bytes it must ignore, and the refusal of wrong sizes and of values
 * outside their enumerations.
 */
#include "ostrel/link/input_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::input {
namespace {

// Takes a vector so the tests can write messages as brace lists; the vector converts to the span
// decode_event expects.
std::optional<Event> decode(std::vector<uint8_t> bytes) {
    return decode_event(bytes);
}

TEST(InputClient, DecodesEachDeviceAndIgnoresThePaddingByte) {
    // 0xEE sits in byte 1, which decoding must ignore.
    const auto press = decode({0, 0xEE, 2, 0});
    ASSERT_TRUE(press);
    EXPECT_EQ(press->device, Device::kButton);
    EXPECT_EQ(press->button, Button::kStart);
    EXPECT_EQ(press->action, Action::kPress);
    EXPECT_EQ(to_string(*press), "button Start press");
    EXPECT_EQ(to_string(*decode({0, 0, 1, 1})), "button Back release");

    const auto position = decode({1, 0x55, 3, 0x99});  // byte 3 of a switch event is unused
    ASSERT_TRUE(position);
    EXPECT_EQ(position->position, SwitchPosition::kApps);
    EXPECT_EQ(to_string(*position), "switch Apps");

    EXPECT_EQ(decode({2, 0, 0x05, 0x00})->encoder_delta, 5);
    // Two's complement across the two bytes: 0xFFFD is -3 and 0x8000 is the most negative int16_t.
    EXPECT_EQ(decode({2, 0, 0xFD, 0xFF})->encoder_delta, -3);
    EXPECT_EQ(decode({2, 0, 0x00, 0x80})->encoder_delta, -32768);
    EXPECT_EQ(to_string(*decode({2, 0, 0x05, 0x00})), "encoder +5");
    EXPECT_EQ(to_string(*decode({2, 0, 0xFD, 0xFF})), "encoder -3");
}

TEST(InputClient, RejectsWrongSizesAndValuesOutsideTheirEnumerations) {
    // Each entry fails for one reason only, named in the comment beside it.
    const std::vector<std::vector<uint8_t>> bad = {
        {},           {0, 0, 0},    {0, 0, 0, 0, 0},  // sizes
        {3, 0, 0, 0},                                 // device
        {0, 0, 3, 0}, {0, 0, 0, 2},                   // button, action
        {1, 0, 5, 0},                                 // switch position
    };
    for (const auto& message : bad) {
        EXPECT_FALSE(decode(message)) << ::testing::PrintToString(message);
    }
}

}  // namespace
}  // namespace ostrel::input
