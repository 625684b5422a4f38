/*
 * Checks the byte offsets and limits of the initialization frame and the decoding of frames the
 * firmware sends. It also checks that malformed or host-bound frames are refused, and how startup
 * mode names are looked up.
 */
#include "ostrel/link/matter_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace ostrel::matter {
namespace {

TEST(MatterClient, InitializationLayout) {
    std::vector<uint8_t> cd(300, 0xA5);
    auto frame = encode_initialization(7, "rev B", cd);
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)[0], 0);
    EXPECT_EQ((*frame)[2], 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&(*frame)[3])), "rev B");
    EXPECT_EQ((*frame)[24], 0xA5);
    EXPECT_EQ((*frame)[24 + 299], 0xA5);
    EXPECT_EQ((*frame)[24 + 300], 0);
    // 300 is 0x012C, stored low byte first at 536 and high byte at 537.
    EXPECT_EQ((*frame)[536] | ((*frame)[537] << 8), 300);

    // Twenty characters leave no terminator in the 20-byte field, and 513 declaration bytes exceed
    // the limit; 19 and 512 are the largest values accepted.
    EXPECT_FALSE(encode_initialization(1, std::string(20, 'x'), cd));
    EXPECT_FALSE(encode_initialization(1, "", std::vector<uint8_t>(513)));
    EXPECT_TRUE(encode_initialization(1, std::string(19, 'x'), std::vector<uint8_t>(512)));
}

TEST(MatterClient, DecodesWhatTheFirmwareSends) {
    Frame codes{};
    // Type 6 is pairing codes, and a body byte of 1 means success.
    codes[0] = 6;
    codes[2] = 1;
    std::memcpy(&codes[3], "MT:ABC", 6);
    std::memcpy(&codes[259], "3497-011-2332", 13);
    auto event = decode_event(codes);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->success);
    EXPECT_EQ(event->qr_code, "MT:ABC");
    EXPECT_EQ(event->manual_code, "3497-011-2332");

    Frame status{};
    status[0] = 7;
    status[2] = 2;
    ASSERT_TRUE(decode_event(status));
    EXPECT_EQ(decode_event(status)->status, CommissionStatus::kComplete);
    EXPECT_EQ(describe(*decode_event(status)), "commission status complete");

    struct Bad {
        const char* what;
        Frame frame;
    };
    Frame unterminated = codes;
    // Filling all 27 manual bytes with '1' removes that field's terminator.
    std::memset(&unterminated[259], '1', 27);
    Frame bad_state{};
    bad_state[0] = 2;
    bad_state[2] = 3;
    Frame from_main{};
    // Type 5 is the host's Commission command, which is not accepted as an inbound event.
    from_main[0] = 5;
    for (const Bad& bad : {Bad{"unterminated manual code", unterminated},
                           Bad{"switch state 3", bad_state}, Bad{"Commission", from_main}}) {
        EXPECT_FALSE(decode_event(bad.frame)) << bad.what;
    }
    // This span is one byte short of a full frame.
    EXPECT_FALSE(decode_event(std::span<const uint8_t>(codes).first(537)));
}

TEST(MatterClient, StartupModeNames) {
    EXPECT_EQ(startup_mode_from_name("Toggle"), StartupMode::kToggle);
    EXPECT_EQ(startup_mode_from_name("last"), StartupMode::kLast);
    EXPECT_FALSE(startup_mode_from_name("sometimes"));
    EXPECT_EQ(encode_startup_mode(StartupMode::kLast)[2], 3);
}

}  // namespace
}  // namespace ostrel::matter
