/*
 * Checks round trips of single messages and whole reports. It also checks that short, wrongly
 * flagged, unterminated and incomplete input is refused, and that formatted output escapes control
 * bytes.
 */
#include "ostrel/link/sl_info_client.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::sl_info {
namespace {

TEST(SlInfoMessageTest, RoundTripAndRefusals) {
    const Property property{"sl_mbr_variant", "0a", true};
    const auto message = encode_message(property);
    ASSERT_EQ(message.size(), kMessageSize);
    EXPECT_EQ(decode_message(message), property);

    auto short_message = message;
    short_message.pop_back();
    EXPECT_FALSE(decode_message(short_message));
    auto bad_last = message;
    // Byte 258 is the last flag, where only 0 and 1 are valid.
    bad_last[258] = 2;
    EXPECT_FALSE(decode_message(bad_last));
    // A text that fills its whole field has no terminator.
    auto unterminated = message;
    // Bytes 129 to 257 are the value field, and filling them with 'x' removes its terminator.
    std::fill(unterminated.begin() + 129, unterminated.begin() + 258, 'x');
    EXPECT_FALSE(decode_message(unterminated));
}

TEST(SlInfoReportTest, KeptReportsMustBeWholeAndComplete) {
    const Report report = {{"a", "1", false}, {"b", "2", false}, {"c", "3", true}};
    const auto bytes = encode_report(report);
    EXPECT_EQ(decode_report(bytes), report);

    EXPECT_FALSE(decode_report({}));
    EXPECT_FALSE(decode_report(std::span(bytes).first(bytes.size() - 1)));
    EXPECT_FALSE(decode_report(std::span(bytes).first(2 * kMessageSize)));  // no last property
    auto early_last = bytes;
    // Byte kMessageSize - 1 is the first message's last flag. Setting it ends the report after one
    // property while two more still follow.
    early_last[kMessageSize - 1] = 1;
    EXPECT_FALSE(decode_report(early_last));
}

TEST(SlInfoReportTest, FormattedLinesKeepTheTerminalSafe) {
    const Report report = {{"sl_wifi_mac", "02:4f:53:00:00:01", false},
                           {"sl_firmware_branch", "main\x1b[2J\r", true}};
    // Keys are padded to 30 columns. ESC and CR come out as \x1b and \x0d, while printable bytes
    // stay as they are.
    EXPECT_EQ(format_report(report),
              "sl_wifi_mac                   : 02:4f:53:00:00:01\n"
              "sl_firmware_branch            : main\\x1b[2J\\x0d\n");
}

}  // namespace
}  // namespace ostrel::sl_info
