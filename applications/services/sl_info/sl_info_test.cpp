/*
 * Tests sl_info_frame_fill on frames filled with 0xA5 beforehand, so any byte the fill fails to
 * clear stays visible. They cover texts over the 128-character limit, short texts and their
 * padding, and a key of exactly 128 characters.
 */
#include "sl_info/sl_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// True only when a terminator lies within the 129 bytes and every byte from it to the end is zero.
// For "2", bytes 1 through 128 must all be zero.
bool zero_after_text(const char (&text)[kSlInfoTextSize]) {
    const size_t length = strnlen(text, kSlInfoTextSize);
    return length < kSlInfoTextSize &&
           std::all_of(text + length, text + kSlInfoTextSize, [](char c) { return c == 0; });
}

TEST(SlInfoFrameTest, LongTextsAreCutTo128Characters) {
    // 129 characters is one over the limit.
    const std::string key(129, 'k');
    std::string value;
    // The cycling letters make the cut position show up in the content itself.
    for (int i = 0; i < 200; i++) {
        value.push_back(static_cast<char>('a' + i % 26));
    }
    SlInfoIntercomFrame frame;
    std::memset(&frame, 0xA5, sizeof(frame));
    sl_info_frame_fill(&frame, key.c_str(), value.c_str(), true);
    EXPECT_EQ(std::string(frame.key), key.substr(0, 128));
    EXPECT_EQ(std::string(frame.value), value.substr(0, 128));
    EXPECT_EQ(frame.is_last, 1);
}

TEST(SlInfoFrameTest, ShortTextsAreZeroPadded) {
    SlInfoIntercomFrame frame;
    std::memset(&frame, 0xA5, sizeof(frame));
    sl_info_frame_fill(&frame, "sl_firmware_target", "2", false);
    EXPECT_STREQ(frame.key, "sl_firmware_target");
    EXPECT_STREQ(frame.value, "2");
    EXPECT_TRUE(zero_after_text(frame.key));
    EXPECT_TRUE(zero_after_text(frame.value));
    EXPECT_EQ(frame.is_last, 0);

    const std::string exact(128, 'x');
    sl_info_frame_fill(&frame, exact.c_str(), "", false);
    EXPECT_EQ(std::string(frame.key), exact);
    EXPECT_TRUE(zero_after_text(frame.value));
    // The key starts at offset 0 of the packed frame, so byte 128 is key[128]; with a
    // 128-character key that byte is the terminator.
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&frame)[128], 0);  // the key's terminator
}

}  // namespace
